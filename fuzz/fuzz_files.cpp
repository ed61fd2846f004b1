// filesInDirectory with arbitrary filter expressions over a fixed directory: the result is
// exactly the regular files (links followed) whose whole name matches, sorted; the only
// errors are std::regex_error (a bad expression, or one too complex to match) and, for a
// path that is not a directory, std::invalid_argument.
//
// The first byte chooses the grammar, case folding, the form of the entries and the path;
// the rest is the expression.
//
// The standard library's default matcher backtracks: nested repetitions such as ((a*)*)*b
// take exponential time in the length of a name, which the fuzzer finds within seconds and
// which no caller of regex_match can prevent. The expressions are therefore compiled for
// libstdc++'s polynomial matcher, so that the runs test the listing rather than the engine.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nb/nb.hpp>

namespace {

namespace fs = std::filesystem;

struct Fixture {
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "nb_fuzz_files_XXXXXX").string();
        base = mkdtemp(pattern.data());
        dir = base + "/dir";
        fs::create_directory(dir);
        for (const char* name : {"a.txt", "B.TXT", "c.log", ".hidden", "name with spaces [1].json",
                                 "\xc3\xbcnicode.txt", "aaaaaaaaaaaa", "a-b_c+d(e)"}) {
            std::ofstream(dir + "/" + name) << name;
        }
        fs::create_directory(dir + "/sub.txt");  // a directory whose name matches too
        fs::create_symlink("a.txt", dir + "/link-to-a");
        fs::create_symlink("missing", dir + "/broken");
        fs::create_directory_symlink("dir", base + "/dirlink");
        std::ofstream(base + "/plain") << "not a directory";

        // What filesInDirectory is expected to look at, found without it.
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (fs::is_regular_file(entry.status()))
                names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
    }

    std::string base;
    std::string dir;
    std::vector<std::string> names;
};

const Fixture& fixture() {
    // Lives for the whole run; only its scratch directory is removed at exit.
    static const Fixture* instance = [] {
        auto* created = new Fixture;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fixture().base, ec);
        });
        return created;
    }();
    return *instance;
}

const std::regex::flag_type kGrammars[] = {std::regex::ECMAScript, std::regex::basic,
                                           std::regex::extended,   std::regex::awk,
                                           std::regex::grep,       std::regex::egrep};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const Fixture& f = fixture();
    const std::uint8_t choice = data[0];
    // Long expressions only make the standard library's compiler slow, not the lookup.
    const std::string expression(reinterpret_cast<const char*>(data) + 1,
                                 std::min<std::size_t>(size - 1, 64));

    // libstdc++'s own parser of counts and back-references overflows a signed integer on
    // long runs of digits (its fault, not the listing's): numbers stay within four digits.
    std::size_t digits = 0;
    for (char c : expression) {
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits > 4)
            return 0;
    }

    std::regex::flag_type flags = kGrammars[(choice & 7) % 6] | std::regex_constants::__polynomial;
    if (choice & 8)
        flags |= std::regex::icase;
    const auto type = (choice & 16) ? nb::filesystem::FullPath : nb::filesystem::FileName;
    const std::string paths[] = {
        f.dir,        f.dir + "/", f.base + "/dirlink", f.base + "/plain", f.base + "/missing",
        std::string()};
    const std::string& path = paths[(choice >> 5) % 6];
    const bool isDirectory = fs::is_directory(path);

    std::regex filter;
    try {
        filter.assign(expression, flags);
    } catch (const std::regex_error&) {
        return 0;
    }

    std::vector<std::string> result;
    try {
        result = nb::filesystem::filesInDirectory(path, type, filter);
    } catch (const std::invalid_argument&) {
        if (isDirectory)
            __builtin_trap();  // only a path that is no directory may be refused
        return 0;
    } catch (const std::regex_error&) {
        return 0;  // the matcher gave up (complexity or stack)
    }
    if (!isDirectory)
        __builtin_trap();

    std::vector<std::string> expected;
    try {
        for (const std::string& name : f.names) {
            if (std::regex_match(name, filter))
                expected.push_back(type == nb::filesystem::FullPath ? path + "/" + name : name);
        }
    } catch (const std::regex_error&) {
        return 0;
    }
    std::sort(expected.begin(), expected.end());
    if (result != expected)
        __builtin_trap();
    return 0;
}
