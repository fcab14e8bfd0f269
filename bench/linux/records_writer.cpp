// One station of the records load script (bench/records_load.py): writes N finished
// attempts through the records sink, as an update run does (a running row, then its end),
// into the target given, and prints how long that took once the sink had written them all.
// With PACE_MS, one attempt every so many milliseconds, as units come to a station, each
// announced on standard output as it is handed in (bench/records_faults.py injects its faults
// by them), and the time from the last one to the end.
//   records_writer TARGET COUNT STATION DATA_FOLDER [PACE_MS]
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "stores/sql/open_records.h"
#include "records/record_sink.h"
#include "records/utc_time.h"

int main(int argc, char** argv) {
    using namespace lumo::records;
    if (argc != 5 && argc != 6) {
        std::cerr << "usage: records_writer TARGET COUNT STATION DATA_FOLDER [PACE_MS]\n";
        return 2;
    }
    const int pace_ms = argc == 6 ? std::stoi(argv[5]) : 0;
    std::chrono::steady_clock::time_point last{};
    const std::string target = argv[1];
    const int count = std::stoi(argv[2]);
    OpenSettings settings;
    settings.data_folder = argv[4];
    const auto start = std::chrono::steady_clock::now();
    OpenedRecords opened = OpenRecords(target, settings);
    if (!opened.error.empty() || !opened.store) {
        std::cerr << opened.error << opened.warning << '\n';
        return 3;
    }
    {
        // Paced, as a station: the close waits as lumo-flash's does.
        AsyncRecordSink sink(std::move(opened.store), NoticeOnStderr(),
                             pace_ms ? std::chrono::seconds(10) : std::chrono::seconds(60));
        for (int i = 0; i < count; ++i) {
            Record r = BeginRecord(argv[3]);
            r.unit = "M8V-" + std::to_string(100000 + i);
            r.serial = r.unit;
            r.port = "1-" + std::to_string(1 + i % 4);
            r.product = "7b16";
            r.image = "built-in variant";
            r.image_bytes = 229376;
            r.image_sha256 = std::string(64, '0');
            r.blocks = 3584;
            sink.Started(r);
            r.blocks_written = r.blocks;
            r.outcome = "updated";
            r.exit = 0;
            r.ended_at = NowUtc();
            sink.Ended(r);
            if (pace_ms) {
                last = std::chrono::steady_clock::now();
                std::printf("handed %d\n", i + 1);
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
            }
        }
        if (!pace_ms && !sink.Flush(std::chrono::seconds(60))) {
            std::cerr << "records_writer: the sink did not drain within 60 s\n";
            return 1;
        }
    }
    if (pace_ms) {
        std::printf("ended %.3f s after the last record\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count());
        return 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %d %.3f\n", argv[3], count, seconds);
    return 0;
}
