// The recorder in a process of its own, for the tests that kill it or limit its file size.
//
//   record_child kill PATH CAPACITY BATCH COUNT   sends COUNT numbers as fast as it can,
//                                                 prints how many were committed, then
//                                                 SIGKILLs itself
//   record_child fsize PATH LIMIT COUNT SIZE      records COUNT strings of SIZE bytes with
//                                                 files limited to LIMIT bytes, then prints
//                                                 "received messages dropped"
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nb/record.hpp>

namespace {

void set(nb::NodeBase& node, const std::string& name, const std::string& value) {
    node.property(name)->valueBase()->fromString(value);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    nb::record::Recorder rec;
    if (mode == "kill" && argc == 6) {
        set(rec, "inputs", "n:uint64");
        set(rec, "path", argv[2]);
        set(rec, "capacity", argv[3]);
        set(rec, "batch", argv[4]);
        set(rec, "commit_ms", "3600000");  // commits by count only, so that the bound is exact
        const unsigned long long count = std::stoull(argv[5]);
        if (!rec.start())
            return 1;
        nb::InputBase* in = rec.input("n");
        for (unsigned long long i = 0; i < count; ++i)
            in->receive(nb::makeMessage<unsigned long long>(i));
        std::cout << rec.messages() << std::endl;
        std::raise(SIGKILL);
        return 1;
    }
    if (mode == "fsize" && argc == 6) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = std::stoull(argv[3]);
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 1;
        set(rec, "inputs", "s:string");
        set(rec, "path", argv[2]);
        set(rec, "batch", "4");
        const unsigned long long count = std::stoull(argv[4]);
        const std::string text(std::stoull(argv[5]), 'x');
        if (!rec.start())
            return 1;
        nb::InputBase* in = rec.input("s");
        for (unsigned long long i = 0; i < count; ++i)
            in->receive(nb::makeMessage<std::string>(std::to_string(i) + text));
        rec.stop();
        std::cout << rec.received() << " " << rec.messages() << " " << rec.dropped() << std::endl;
        return 0;
    }
    std::cerr << "usage: record_child kill PATH CAPACITY BATCH COUNT | fsize PATH LIMIT COUNT SIZE"
              << std::endl;
    return 2;
}
