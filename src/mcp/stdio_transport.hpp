#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "sys/fd.hpp"
#include "sys/sandbox.hpp"

namespace quorvel {

// An MCP server run as a child process: one JSON-RPC message per line on its
// standard input and output. The child runs in its own process group and inherits
// the host's standard error. Every wait is bounded by `timeout` seconds and checks
// for Ctrl-C. With a sandbox the child confines itself as Bash's commands do.
class StdioTransport : public McpTransport {
public:
    StdioTransport(std::vector<std::string> args, double timeout, std::shared_ptr<const sys::Sandbox> sandbox = nullptr);
    ~StdioTransport() override;
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    void start() override;
    json request(const std::string& method, const json& params, int id) override;
    void notify(const std::string& method, const json& params) override;

    pid_t pid() const { return pid_; }

private:
    void write_line(std::string line);
    // Reads messages until the response to `id`, answering the server's own requests.
    json read_response(int id);
    // The next complete line (without its newline), reading more output as needed.
    // False at end of output with nothing left.
    bool next_line(std::string& line, double deadline);
    void shutdown() noexcept;

    std::vector<std::string> args_;
    double timeout_;
    std::shared_ptr<const sys::Sandbox> sandbox_;
    pid_t pid_ = -1;
    pid_t owner_ = -1;    // the process that started the child
    sys::UniqueFd to_child_;    // the child's standard input
    sys::UniqueFd from_child_;  // the child's standard output
    bool started_ = false;
    std::string buffer_;        // output read but not yet taken as lines
    std::size_t scanned_ = 0;   // bytes of buffer_ known to hold no newline
    bool skipping_ = false;     // dropping the rest of an over-long line
};

}  // namespace quorvel
