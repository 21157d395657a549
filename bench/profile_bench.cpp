// One WritePrivateProfileStringA call against its floor: the old file read whole, then the same
// bytes as the writer's written to a temporary file and renamed over it, with each durability
// policy. Also writes the run's input files, and is the whole run's floor as a process of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/write_all.h"
#include "platform/services.h"

namespace {

// Which syncs a replacement makes before it counts as done.
enum policy : int { sync_none = 0, sync_file = 1, sync_file_and_directory = 2 };

// The policy of the writer (src/platform/posix/profile/temporary_file.cpp syncs the file,
// compare_and_swap.cpp the directory); its floor uses the same.
constexpr policy writer_policy = sync_file_and_directory;

constexpr const char* policy_names[] = {"none", "file", "file+dir"};

// Other sections of about size bytes, CRLF lines as Windows writes them: 20 keys a section.
std::string other_sections(std::size_t size) {
    std::string text;
    text.reserve(size + 128);
    for (unsigned section = 0; text.size() < size; ++section) {
        text += "[Other" + std::to_string(section) + "]\r\n";
        for (unsigned key = 0; key < 20 && text.size() < size; ++key) {
            text += "setting" + std::to_string(key) + "=value of setting " + std::to_string(key) + "\r\n";
        }
    }
    return text;
}

// The benchmark's file: other sections with the edited section in the middle.
std::string file_with_middle_section(std::size_t size) {
    const std::string half = other_sections(size / 2);
    return half + "[Middle]\r\nkey=a\r\nother=1\r\n" + half;
}

// The run's file: other sections, with stale managed sections in the middle.
std::string run_fixture(std::size_t size) {
    const std::string half = other_sections(size / 2);
    return half + "[COMMON]\r\nlang=1\r\n[NOCHECK]\r\n.doc=1\r\n[SEARCH]\r\n26=\"x\"\r\n" + half;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && ok;
}

std::string bench_directory() {
    const char* given = getenv("BENCH_DIR");
    std::string pattern = std::string(given != nullptr && *given != '\0' ? given : "/tmp") + "/profile_bench.XXXXXX";
    return mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
}

void remove_directory(const std::string& dir) {
    const std::string names[] = {"/orthoshim.ini", "/.orthoshim.ini.new", "/.floor.new"};
    for (const std::string& name : names) unlink((dir + name).c_str());
    rmdir(dir.c_str());
}

void BM_Writer(benchmark::State& state) {
    const std::string dir = bench_directory();
    const std::string file = dir + "/orthoshim.ini";
    if (dir.empty() || !write_file(file, file_with_middle_section(state.range(0)))) {
        state.SkipWithError("cannot make the file");
        return;
    }
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        if (WritePrivateProfileStringA("Middle", "key", flip ? "b" : "a", file.c_str()) == 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetLabel(policy_names[writer_policy]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    remove_directory(dir);
}

// The same bytes as the writer's file after its call, replaced through a temporary file.
void BM_Floor(benchmark::State& state) {
    const auto durability = static_cast<policy>(state.range(1));
    const std::string dir = bench_directory();
    const std::string text = file_with_middle_section(state.range(0));
    const int dir_fd = dir.empty() ? -1 : open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || !write_file(dir + "/orthoshim.ini", text)) {
        state.SkipWithError("cannot make the file");
        return;
    }
    std::string read_back(text.size() + 1, '\0');
    for (auto _ : state) {
        // Every call reads the file: nothing it held before can be trusted to be there still.
        const int old = openat(dir_fd, "orthoshim.ini", O_RDONLY | O_CLOEXEC);
        std::size_t got = 0;
        for (ssize_t n = 1; old >= 0 && n > 0; got += n > 0 ? static_cast<std::size_t>(n) : 0) {
            n = read(old, &read_back[got], read_back.size() - got);
        }
        if (old >= 0) close(old);
        const int fd = openat(dir_fd, ".floor.new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        bool ok = old >= 0 && got == text.size() && fd >= 0 && write_all(fd, text.data(), text.size());
        if (durability != sync_none) ok = ok && fsync(fd) == 0;
        ok = fd >= 0 && close(fd) == 0 && ok;
        ok = ok && renameat(dir_fd, ".floor.new", dir_fd, "orthoshim.ini") == 0;
        if (durability == sync_file_and_directory) ok = ok && fsync(dir_fd) == 0;
        if (!ok) {
            state.SkipWithError("replacement failed");
            break;
        }
    }
    state.SetLabel(policy_names[durability]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    close(dir_fd);
    remove_directory(dir);
}

// The whole run's floor: count replacements of the file at path by the bytes of final (what the
// run leaves), each synced, renamed over it, and the directory synced, as the writer's are; with
// read_first each also reads the file at path whole first, as every call of the writer must.
bool floor_run(long count, const std::string& final, const std::string& path, bool read_first) {
    std::string text;
    FILE* in = std::fopen(final.c_str(), "rb");
    if (in == nullptr) return false;
    char chunk[1 << 16];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, got);
    std::fclose(in);
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    const std::string next = dir + ".floor.new";
    const int dir_fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dir_fd >= 0;
    std::string read_back;
    for (long i = 0; ok && i < count; ++i) {
        if (read_first) {
            const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat status {};
            if (old >= 0 && fstat(old, &status) == 0) {
                read_back.resize(static_cast<std::size_t>(status.st_size) + 1);
                std::size_t got = 0;
                for (ssize_t n = 1; n > 0; got += n > 0 ? static_cast<std::size_t>(n) : 0) {
                    n = read(old, &read_back[got], read_back.size() - got);
                }
            }
            if (old >= 0) close(old);
        }
        const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ok = fd >= 0 && write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
        ok = fd >= 0 && close(fd) == 0 && ok;
        ok = ok && rename(next.c_str(), path.c_str()) == 0 && fsync(dir_fd) == 0;
    }
    if (dir_fd >= 0) close(dir_fd);
    return ok;
}

constexpr std::int64_t sizes[] = {1 << 10, 100 << 10, 1 << 20, 10 << 20};

// Each size's writer right beside its floors, so a change in the machine's load hits both alike.
void register_benchmarks() {
    for (const std::int64_t size : sizes) {
        benchmark::RegisterBenchmark("BM_Writer", BM_Writer)->Arg(size)->Unit(benchmark::kMicrosecond)->UseRealTime();
        for (int durability = sync_none; durability <= sync_file_and_directory; ++durability) {
            benchmark::RegisterBenchmark("BM_Floor", BM_Floor)
                ->Args({size, durability})
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    }
}

}  // namespace

// "profile_bench fixture SIZE PATH" writes the run's input file; "profile_bench floor-run COUNT
// FINAL PATH [read]" is the whole run's floor (floor_run); anything else benchmarks.
int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "fixture") == 0) {
        return write_file(argv[3], run_fixture(std::strtoul(argv[2], nullptr, 10))) ? 0 : 1;
    }
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "floor-run") == 0) {
        const bool read_first = argc == 6 && std::strcmp(argv[5], "read") == 0;
        return floor_run(std::strtol(argv[2], nullptr, 10), argv[3], argv[4], read_first) ? 0 : 1;
    }
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
