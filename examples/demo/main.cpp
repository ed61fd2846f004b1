// A small host program built around nb::Application. Every property of its tree is a
// command-line option (see --help); with --config FILE the root's properties are also
// read from that JSON file, which is created with the current values when it is missing.
// The tree runs briefly; a second thread ticks and then quits while the main thread
// waits.
//
//   nubelo-demo --greeting hi --ticks 5 --ticker.interval_ms 20
//   nubelo-demo --config demo.json
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nb/application.hpp>
#include <nb/nb.hpp>

int main(int argc, char** argv) {
    auto root = std::make_unique<nb::NodeBase>();
    auto* greeting =
        nb::addTypedProperty<std::string>(*root, "greeting", "hello", "text of each tick");
    auto* ticks = nb::addTypedProperty(*root, "ticks", 3, "how many ticks before quitting");

    auto ticker = std::make_unique<nb::NodeBase>();
    auto* interval = nb::addTypedProperty(*ticker, "interval_ms", 50, "pause between ticks");
    ticker->setStartCallback([] {
        std::cout << "ticker started" << std::endl;
        return true;
    });
    ticker->setStopCallback([] { std::cout << "ticker stopped" << std::endl; });
    root->addNode("ticker", std::move(ticker));
    // Published on the root, so that the config file holds it too.
    root->publishChildProperties("ticker", "ticker_");

    try {
        nb::Application app(argc, argv, std::move(root));

        nb::printTree(std::cout, *app.rootNode());

        app.run();
        if (app.state() != nb::Application::Running)
            return 1;

        std::thread quitter([&] {
            for (int i = 1; i <= ticks->get(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(interval->get()));
                std::cout << "tick " << i << ": " << greeting->get() << std::endl;
            }
            app.quit();
        });
        app.waitUntilQuit();
        quitter.join();
    } catch (const std::exception& e) {
        // Command-line and config-file errors: one line, no crash.
        std::cerr << "nubelo-demo: error: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
