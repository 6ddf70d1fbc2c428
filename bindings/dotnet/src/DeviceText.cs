using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Zarel
{
    /// <summary>
    /// Device text as .NET strings: one byte is one character, Latin-1 (ISO 8859-1), so
    /// every byte a device sends reaches <c>Data</c> unchanged and round-trips through
    /// <see cref="OrvoUsb.Send"/>.
    /// </summary>
    public static class DeviceText
    {
        /// <summary>The bytes as a string of characters U+0000 to U+00FF.</summary>
        public static string Decode(byte[] bytes)
        {
            if (bytes == null) throw new ArgumentNullException("bytes");
            var text = new StringBuilder(bytes.Length);
            foreach (byte b in bytes) text.Append((char)b);
            return text.ToString();
        }

        /// <summary>The characters as bytes.</summary>
        /// <exception cref="ArgumentException">A character above U+00FF, which no byte stands for.</exception>
        public static byte[] Encode(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            var bytes = new byte[text.Length];
            for (int i = 0; i < text.Length; ++i)
            {
                char c = text[i];
                if (c > '\u00FF')
                    throw new ArgumentException(string.Format(
                        "Character U+{0:X4} at index {1} is not a device byte (U+0000 to U+00FF).", (int)c, i), "text");
                bytes[i] = (byte)c;
            }
            return bytes;
        }

        internal static string FromNative(IntPtr data, UIntPtr length)
        {
            int count = checked((int)length.ToUInt64());
            if (count == 0 || data == IntPtr.Zero) return string.Empty;
            var bytes = new byte[count];
            Marshal.Copy(data, bytes, 0, count);
            return Decode(bytes);
        }
    }
}
