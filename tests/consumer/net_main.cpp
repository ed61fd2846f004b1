// A user program of the installed bridge: a publisher and a subscriber of strings in one
// process over ipc, in the directory given as the argument.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <nb/net.hpp>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::string endpoint = std::string("ipc://") + argv[1] + "/consumer.ipc";
    nb::net::Publisher<std::string> publisher;
    nb::net::Subscriber<std::string> subscriber;
    publisher.property("endpoint")->valueBase()->fromString(endpoint);
    subscriber.property("endpoint")->valueBase()->fromString(endpoint);
    if (!publisher.start() || !subscriber.start())
        return 1;
    // Until the subscription has reached the publisher, what it sends is lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (subscriber.sent() == 0 && std::chrono::steady_clock::now() < deadline) {
        publisher.publish(nb::makeMessage(std::string("hello")));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::cout << "received " << subscriber.sent() << std::endl;
    return subscriber.sent() > 0 ? 0 : 1;
}
