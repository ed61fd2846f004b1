// nubelo-record: what a recording holds.
//
//   nubelo-record info FILE     its streams with their types, message counts and sizes,
//                               its duration, start and end
//
// Exit status: 0 after the summary; 2 for a file that is not a recording (one line on
// standard error) or a bad command line.
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include <nb/record.hpp>
#include <nb/version.hpp>

namespace {

// Goes to standard output with status 0 when help is asked for, and to standard error with status
// 2 when the arguments fit no command.
constexpr const char* kUsage =
    "Usage: nubelo-record info FILE\n"
    "       nubelo-record --version\n"
    "\n"
    "  info FILE   the recording's streams with their types, message counts and sizes,\n"
    "              its duration, start and end\n";

// "2026-12-25 20:40:01.123 UTC"
std::string utc(std::int64_t ns) {
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm tm{};
    if (gmtime_r(&seconds, &tm) == nullptr)
        return std::to_string(ns) + " ns";
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    char millis[8];
    // The milliseconds are cut off, not rounded, so they cannot carry into the seconds already
    // printed: 1999999999 ns gives 1 s and 1999 % 1000, ".999".
    std::snprintf(millis, sizeof millis, ".%03d", int((ns / 1000000) % 1000));
    return std::string(text) + millis + " UTC";
}

// Rounds to three decimals, unlike utc(): 1234567890 ns becomes "1.235".
std::string seconds(std::int64_t ns) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(3) << double(ns) / 1e9;
    return out.str();
}

// Units are decimal, in steps of 1000, not 1024: 999 gives "999 B", 1536 gives "1.5 kB" and
// 2500000 gives "2.5 MB".
std::string size(std::uint64_t bytes) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1);
    if (bytes >= 1000000000)
        out << double(bytes) / 1e9 << " GB";
    else if (bytes >= 1000000)
        out << double(bytes) / 1e6 << " MB";
    else if (bytes >= 1000)
        out << double(bytes) / 1e3 << " kB";
    else
        return std::to_string(bytes) + " B";
    return out.str();
}

// Returns the exit status for main: 0 once the summary is out, 2 when reading throws, 1 when
// standard output fails. The text is built in memory first, so a file that cannot be read leaves
// standard output empty.
int info(const std::string& path) {
    nb::record::RecordingInfo r;
    try {
        r = nb::record::readRecordingInfo(path);
    } catch (const std::exception& e) {
        std::cerr << "nubelo-record: " << e.what() << std::endl;
        return 2;
    }
    std::ostringstream out;
    out << path << ": " << r.streams.size() << (r.streams.size() == 1 ? " stream, " : " streams, ")
        << r.messages << " messages (" << size(r.bytes) << ")\n";
    out << "host      " << nb::net::printable(r.host) << "\n";
    out << "part      " << r.part << "\n";
    out << "start     " << utc(r.startNs) << "\n";
    out << "end       " << utc(r.endNs) << "\n";
    out << "duration  " << seconds(r.endNs - r.startNs) << " s\n";
    // The starting widths are the lengths of the headings "stream", "type", "messages" and
    // "bytes", so a column of short values still fits its heading. The loop measures the same text
    // that the rows print.
    std::size_t width[4] = {6, 4, 8, 5};
    for (const auto& s : r.streams) {
        width[0] = std::max(width[0], nb::net::printable(s.name).size());
        width[1] = std::max(width[1], nb::net::printable(s.typeName).size());
        width[2] = std::max(width[2], std::to_string(s.messages).size());
        width[3] = std::max(width[3], std::to_string(s.bytes).size());
    }
    // Text columns are aligned left and numbers right. std::left is set again for each row because
    // alignment stays on the stream, while setw holds for one value only.
    const auto row = [&](const std::string& a, const std::string& b, const std::string& c,
                         const std::string& d, const std::string& e, const std::string& f,
                         const std::string& g) {
        out << std::left << std::setw(int(width[0])) << a << "  " << std::setw(int(width[1])) << b
            << "  " << std::setw(5) << c << "  " << std::right << std::setw(int(width[2])) << d
            << "  " << std::setw(int(width[3])) << e << "  " << std::setw(9) << f << "  "
            << std::setw(9) << g << "  "
            << "\n";
    };
    row("stream", "type", "codec", "messages", "bytes", "first (s)", "last (s)");
    for (const auto& s : r.streams) {
        // A stream without messages has no first or last time, so both columns show "-". Otherwise
        // the times count from the recording's start.
        const bool any = s.messages > 0;
        row(nb::net::printable(s.name), nb::net::printable(s.typeName),
            std::to_string(s.codecVersion), std::to_string(s.messages), std::to_string(s.bytes),
            any ? seconds(s.firstNs - r.startNs) : "-", any ? seconds(s.lastNs - r.startNs) : "-");
    }
    std::string text = out.str();
    // No spaces at the ends of the table's lines.
    std::string trimmed;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // On a line of spaces alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the
        // whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        trimmed += line + "\n";
    }
    std::cout << trimmed << std::flush;
    // The flush above forces the write, so a full disk or a closed output shows in the stream's
    // state here.
    return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // An empty string stands for a missing argument. The exact argc tests below send extra
    // arguments to the usage text instead of ignoring them.
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc == 2 && (first == "--help" || first == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (argc == 2 && first == "--version") {
        std::cout << "nubelo-record " << NB_VERSION_STRING << "\n";
        return 0;
    }
    if (argc == 3 && first == "info")
        return info(argv[2]);
    std::cerr << kUsage;
    return 2;
}
