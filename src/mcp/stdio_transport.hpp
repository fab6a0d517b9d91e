#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mcp/client.hpp"
#include "sys/fd.hpp"
#include "sys/sandbox.hpp"

namespace quorvel {

// How the child is started beyond its arguments.
struct StdioOptions {
    std::vector<std::pair<std::string, std::string>> env;  // laid over the host's environment
    std::string cwd;                                       // empty: the host's
    std::shared_ptr<const sys::Sandbox> sandbox;           // confines the child when set
};

// An MCP server run as a child process: one JSON-RPC message per line on its
// standard input and output. The child runs in its own process group and inherits
// the host's standard error. Every wait is bounded by `timeout` seconds and checks
// for Ctrl-C. With a sandbox the child confines itself as Bash's commands do.
class StdioTransport : public McpTransport {
public:
    StdioTransport(std::vector<std::string> args, double timeout, StdioOptions options = {});
    ~StdioTransport() override;
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    void start() override;
    json request(const std::string& method, const json& params, int id) override;
    void notify(const std::string& method, const json& params) override;
    void poll() override;

    pid_t pid() const { return pid_; }

private:
    void write_line(std::string line);
    // Reads messages until the response to `id`, answering the server's own requests.
    json read_response(int id);
    // The next complete line (with its newline), reading more output as needed.
    // False at end of output with nothing left. With `idle`, nothing is waited for:
    // false, and *idle set, when no complete line is there yet.
    bool next_line(std::string& line, double deadline, bool* idle = nullptr);
    void shutdown() noexcept;

    std::vector<std::string> args_;
    double timeout_;
    StdioOptions options_;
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
