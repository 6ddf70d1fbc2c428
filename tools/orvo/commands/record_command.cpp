// orvo record: what one device sends, written as a replay script. Replaying it gives
// the same data events in the same order; it is what a bug report wants attached.

#include "commands/exit_codes.hpp"
#include "commands/options.hpp"
#include "commands/subcommands.hpp"
#include "format/event_format.hpp"
#include "replay/replay_script.hpp"
#include "run/run_frame.hpp"

#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>

namespace orvo {

namespace {

using Clock = std::chrono::steady_clock;

struct RecordOptions {
    BusOptions bus;
    std::string path;  // "-": standard output
    std::optional<int> device;
    std::optional<double> duration;
    std::optional<std::int64_t> count;  // reads
};

// Writes the script as the device's reads come in, from its reading thread.
class Recorder {
public:
    // The output and the stop signal are held by reference and must outlive the recorder; the
    // device and the limit are copied from the options.
    Recorder(EventOutput& output, const RecordOptions& options, StopSignal& stop, std::string into)
        : output_(output), wanted_(options.device), limit_(options.count), stop_(stop), into_(std::move(into)) {}

    // True for the recorded device: the one asked for, else the first one heard of.
    bool Recorded(const std::shared_ptr<Zarel::OrvoUsbDevice>& device) {
        // Asking has an effect: the first matching device is chosen here and the script's header
        // is written.
        if (!device) return false;
        std::lock_guard lock(mutex_);
        return RecordedLocked(*device);
    }
    void Chunk(const std::shared_ptr<Zarel::OrvoUsbDevice>& device, std::string_view bytes) {
        // A size of 0 marks a line that is not a read, so an empty chunk would add a line without
        // being counted.
        if (bytes.empty()) return;
        Write(device, ReplayChunkLine(bytes), bytes.size());
    }
    void ReadFailed(int deviceId, Zarel::UsbioStatus status) {
        std::lock_guard lock(mutex_);
        // A failure cannot choose the device, since only its ID is at hand and the header needs
        // the device itself. The test for 0 keeps an ID of 0 from matching the unset recordedId_.
        if (recordedId_ == 0 || deviceId != recordedId_ || done_) return;
        WriteLocked("@status " + StatusText(status));
    }
    void Gone(const std::shared_ptr<Zarel::OrvoUsbDevice>& device) {
        std::lock_guard lock(mutex_);
        if (!device || recordedId_ != device->Id || done_) return;
        // Timed like a read, so the silence before the device went away is kept as an @sleep line.
        WriteLocked("@unplug");
        Finish();
    }
    int RecordedId() const {
        std::lock_guard lock(mutex_);
        return recordedId_;
    }
    // Ends the recording: "orvo: recorded 12 reads (96 bytes from the device) into FILE".
    std::string EndWithSummary() {
        std::lock_guard lock(mutex_);
        done_ = true;  // what the summary counts is what the script holds
        return "orvo: recorded " + std::to_string(reads_) + (reads_ == 1 ? " read (" : " reads (") +
               std::to_string(bytes_) + (bytes_ == 1 ? " byte" : " bytes") + " from the device) into " + into_;
    }

private:
    // Needs mutex_ held. The choice is made once and never changed, so a device that comes back
    // under another ID is not recorded.
    bool RecordedLocked(const Zarel::OrvoUsbDevice& device) {
        if (recordedId_ == 0 && (!wanted_ || device.Id == *wanted_)) {
            recordedId_ = device.Id;
            const std::string summary = SafeText(DeviceSummary(device));
            std::cerr << "orvo: recording device #" << device.Id << " (" << summary << ") into " << into_
                      << "; Ctrl-C to stop\n";
            // The header lines are untimed and leave lastRead_ empty; the first timed line
            // therefore has no @sleep before it.
            WriteLocked("# orvo record of device #" + std::to_string(device.Id) + "  " + summary, 0, false);
            WriteLocked("# started " + LocalIsoTimestamp(std::chrono::system_clock::now()) +
                            "; replay with: orvo monitor --replay FILE",
                        0, false);
        }
        return recordedId_ != 0 && device.Id == recordedId_;
    }
    void Write(const std::shared_ptr<Zarel::OrvoUsbDevice>& device, const std::string& line, std::size_t readBytes) {
        std::lock_guard lock(mutex_);
        // The mutex is already held, so this must call RecordedLocked: Recorded would lock it a
        // second time. Testing done_ first also keeps a finished recording from choosing a device.
        if (!device || done_ || !RecordedLocked(*device)) return;
        WriteLocked(line, readBytes);
    }
    // One script line, after the pause since the last read (to the millisecond); a read
    // of `readBytes` device bytes when that is not 0.
    void WriteLocked(const std::string& line, std::size_t readBytes = 0, bool timed = true) {
        if (done_) return;
        const auto now = Clock::now();
        if (timed && lastRead_) {
            const auto ms = std::chrono::duration<double, std::milli>(now - *lastRead_).count();
            if (const auto rounded = std::llround(ms); rounded >= 1 && !output_.WriteLine("@sleep " + std::to_string(rounded)))
                return Finish();
        }
        // @status and @unplug lines move this too, so the next pause counts from the last timed
        // line of whatever kind. Without that, time already written as an @sleep would be written
        // again.
        if (timed) lastRead_ = now;
        if (!output_.WriteLine(line)) return Finish();
        // Headers, @status and @unplug end here, so only chunks count towards --count and the
        // summary.
        if (readBytes == 0) return;
        ++reads_;
        bytes_ += readBytes;
        // With --count 12 the twelfth read is written first, then done_ keeps a thirteenth out of
        // the script.
        if (limit_ && reads_ >= *limit_) Finish();
    }
    // Called with mutex_ held, so no other event can add a line between the last one and done_.
    // Raising the stop signal lets the wait in RunRecord end. It is also the way out when a write
    // fails.
    void Finish() {
        done_ = true;
        stop_.Raise();
    }

    EventOutput& output_;
    const std::optional<int> wanted_;
    const std::optional<std::int64_t> limit_;
    StopSignal& stop_;
    // Held while script lines are written and while the fields that change are used, because
    // events arrive on other threads than the one that ends the recording.
    mutable std::mutex mutex_;
    // 0 until a device is chosen.
    int recordedId_ = 0;
    std::optional<Clock::time_point> lastRead_;
    const std::string into_;  // where the script goes, for the progress lines
    std::int64_t reads_ = 0;
    std::uint64_t bytes_ = 0;
    bool done_ = false;
};

int RunRecord(const RecordOptions& options) {
    RunFrame frame({.bus = options.bus, .outputFile = options.path});
    // The recorder and its subscriptions must be in place before Start, or the first connection
    // and reads could be missed. The frame keeps the recorder because the callbacks hold a
    // reference to it.
    auto& recorder = frame.Keep<Recorder>(frame.Output(), options, frame.Stop(), frame.Output().Name());
    frame.Keep<DiagnosticObserver>([&recorder](const Zarel::Diagnostic& d) {
        if (d.Kind == Zarel::DiagnosticKind::ReadFailing && d.Status) recorder.ReadFailed(d.DeviceId, *d.Status);
    });
    auto& manager = frame.Manager();
    // The result is not needed: the call is made to choose the device and write the header on
    // connection, even if no data follows.
    manager.DeviceConnected.Add([&recorder](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) { recorder.Recorded(e.Device); });
    manager.RawReceived.Add([&recorder](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& e) { recorder.Chunk(e.Device, e.Data); });
    manager.DeviceDisconnected.Add([&recorder](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) { recorder.Gone(e.Device); });
    frame.Session().Start();
    // When a certain device was asked for and is not there, the message names it, and the general
    // explanation is skipped.
    if (options.device && !frame.Session().FindDevice(*options.device))
        std::cerr << "orvo: waiting for device #" << *options.device << " to connect (Ctrl-C to stop)\n";
    else if (ExplainMissingDevices(frame.Session(), std::cerr))
        std::cerr << "orvo: waiting for a device to be plugged in (Ctrl-C to stop)\n";

    frame.Wait({DeadlineAfter(options.duration), {}, {}});
    return frame.Close([&recorder] {
        // Without a chosen device there is not even a header in the script, so this is said in
        // place of a summary of 0 reads.
        if (recorder.RecordedId() == 0)
            std::cerr << "orvo: no device was recorded\n";
        else
            std::cerr << recorder.EndWithSummary() << '\n';
        // Having recorded nothing is not treated as a failure here.
        return ExitSuccess;
    });
}

}  // namespace

SubcommandRunner AddRecordCommand(CLI::App& app) {
    auto options = std::make_shared<RecordOptions>();
    auto* command = app.add_subcommand(
        "record", "Write what one device sends as a replay script (for orvo monitor --replay, or a bug report)");
    // Required even for standard output, which has to be asked for with a dash.
    command->add_option("FILE", options->path, "The script to write; - for standard output")->required();
    AddBusOptions(*command, options->bus);
    AddDeviceOption(*command, options->device, "Record this device (default: the first one heard of)");
    AddDurationOption(*command, options->duration);
    AddCountOption(*command, options->count, "Stop after this many reads");
    command->footer("It ends when the device goes away (the script then ends with @unplug), on Ctrl-C, or\n"
                    "after --duration or --count.");
    return [options] { return RunRecord(*options); };
}

}  // namespace orvo
