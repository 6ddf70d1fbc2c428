using System;
using System.IO;
using System.Text.RegularExpressions;
using System.Threading;

namespace Zarel
{
    /// <summary>
    /// The native library (liborvousb.so, orvousb.dll) could not be loaded. The message says
    /// where it was looked for and how to make it found.
    /// </summary>
    public sealed class LibraryNotFoundException : DllNotFoundException
    {
        internal LibraryNotFoundException(string message, Exception cause) : base(message, cause)
        {
        }
    }

    internal static class NativeLibrary
    {
        private static int loaded;

        // Called by every way into the binding that may be the first to reach the native
        // library: a missing library then says what to do instead of a bare DllNotFoundException.
        internal static void Require()
        {
            if (Volatile.Read(ref loaded) != 0) return;
            try
            {
                NativeMethods.orvo_version_string();
            }
            catch (DllNotFoundException e)
            {
                throw new LibraryNotFoundException(Describe(e), e);
            }
            catch (EntryPointNotFoundException e)
            {
                throw new LibraryNotFoundException(Describe(e), e);
            }
            Volatile.Write(ref loaded, 1);
        }

        private static string Describe(Exception cause)
        {
            string assembly = typeof(NativeLibrary).Assembly.Location;
            string folder = string.IsNullOrEmpty(assembly) ? "." : Path.GetDirectoryName(assembly);
            bool windows = Path.DirectorySeparatorChar == '\\';
            if (windows)
            {
                return "The native library orvousb.dll could not be loaded (" + cause.Message + "). It was looked for in "
                       + folder + " (beside Zarel.OrvoUsb.dll), in the program's folder, the system folders and the "
                       + "folders of PATH. Put orvousb.dll beside Zarel.OrvoUsb.dll, or add its folder to PATH.";
            }
            string name = MappedName(assembly) ?? "liborvousb.so";
            string path = Environment.GetEnvironmentVariable("LD_LIBRARY_PATH");
            return "The native library " + name + " could not be loaded (" + cause.Message + "). It was looked for in "
                   + folder + " (beside Zarel.OrvoUsb.dll), in LD_LIBRARY_PATH ("
                   + (string.IsNullOrEmpty(path) ? "not set" : path) + ") and in the system's library folders. "
                   + "Install the library (the orvousb package), put " + name + " beside Zarel.OrvoUsb.dll, "
                   + "or set LD_LIBRARY_PATH to the folder that holds it.";
        }

        // The name that Zarel.OrvoUsb.dll.config maps "orvousb" to under Mono, if there is one.
        private static string MappedName(string assembly)
        {
            try
            {
                string config = assembly + ".config";
                if (string.IsNullOrEmpty(assembly) || !File.Exists(config)) return null;
                Match match = Regex.Match(File.ReadAllText(config), "dll=\"orvousb\"[^>]*target=\"([^\"]+)\"");
                return match.Success ? match.Groups[1].Value : null;
            }
            catch (Exception)
            {
                return null;
            }
        }
    }
}
