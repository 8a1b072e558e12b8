// A workstation's listener for the push tests: connections that the test
// server (or a peer workstation) opens are served one by one on a thread.
#pragma once

#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPListener.h"

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace pushtest {

class Workstation {
public:
    Workstation()
        : m_listener("127.0.0.1", 0, "")
    {
        m_listener.listen();
    }
    // Stops a serve that still waits for its connection, then waits for all.
    ~Workstation()
    {
        m_listener.shutdownListener();
        for (auto& served : m_served)
            served.wait();
    }
    Workstation(const Workstation&) = delete;
    Workstation& operator=(const Workstation&) = delete;

    uint16_t port() const { return m_listener.getBoundPort(); }

    // Serves the next connection with `serve` on its own thread; the result
    // is what `serve` returns, or -100 when no connection came.
    std::shared_future<int> serveNext(std::function<int(trans::CTQPCommClass&)> serve)
    {
        std::shared_future<int> served = std::async(std::launch::async, [this, serve = std::move(serve)] {
                                             std::unique_ptr<trans::CTQPCommClass> connection =
                                                 m_listener.getConnection();
                                             return connection ? serve(*connection) : -100;
                                         }).share();
        m_served.push_back(served);
        return served;
    }

    // The next connection, on the calling thread.
    std::unique_ptr<trans::CTQPCommClass> accept() { return m_listener.getConnection(); }

private:
    trans::CTQPListener m_listener;
    std::vector<std::shared_future<int>> m_served;
};

inline std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> patternBytes(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + 7) % 251);
    return bytes;
}

inline std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

} // namespace pushtest
