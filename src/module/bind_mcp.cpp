// MCP servers: Engine.add_mcp_server, refresh_mcp, what a server tells of itself and its
// tools, and the hook that hears the tools' progress.
#include <strings.h>

#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/errors.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio_transport.hpp"
#include "module/bindings.hpp"
#include "module/convert.hpp"
#include "module/host.hpp"

namespace quorvel {
namespace {

// The names the new server's tools would take from tools already in the engine.
std::vector<std::string> clashing_names(Engine& e, McpServer& server) {
    // A multiset because a name can be listed more than once: if the replaced server and another
    // tool both hold "search", erasing one entry leaves the other, and the clash is still found.
    std::multiset<std::string> known;
    for (auto& name : e.tool_names()) known.insert(std::move(name));
    // A source registered under the same name is about to be replaced, so its tools do not count
    // as taken. Adding a server a second time would otherwise warn about its own names.
    if (auto replaced = e.tools().source(server.name()))
        for (const auto& tool : replaced->tools()) known.erase(known.find(tool->name()));
    std::vector<std::string> clashes;
    for (const auto& tool : server.tools())
        if (known.count(tool->name())) clashes.push_back(tool->name());
    return clashes;
}

// A dict of str to str as name-value pairs, in its order.
std::vector<std::pair<std::string, std::string>> string_pairs(const py::handle& mapping, const char* what) {
    // None gives an empty list, so callers need no test of their own for an argument left out. The
    // text in what names the argument in the error.
    std::vector<std::pair<std::string, std::string>> out;
    if (mapping.is_none()) return out;
    if (!PyDict_Check(mapping.ptr())) throw py::type_error(std::string(what) + " must be a dict of str to str");
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(mapping)) {
        // The check comes before the casts because a cast to std::string accepts bytes as well as
        // str, and bytes are to be refused here.
        if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(value.ptr()))
            throw py::type_error(std::string(what) + " must be a dict of str to str");
        out.emplace_back(py::cast<std::string>(key), py::cast<std::string>(value));
    }
    return out;
}

// Used for stdio servers only. Everything that could make the child's environment or directory
// ambiguous is refused here, before a process is started.
StdioOptions stdio_options(const py::object& env, const py::object& cwd) {
    StdioOptions options;
    options.env = string_pairs(env, "env");
    for (const auto& [name, value] : options.env) {
        // The system takes these as C strings, which end at the first null byte, so the rest of
        // the name or value would be lost without a word.
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            throw UsageError("embedded null byte");
        // The environment stores NAME=value and splits at the first equals sign: a name "A=B" with
        // the value "c" would be read as A set to "B=c". A value may contain the sign.
        if (name.empty() || name.find('=') != std::string::npos)
            throw UsageError("illegal environment variable name '" + name + "'");
    }
    if (!cwd.is_none()) {
        // fsdecode takes a str, bytes or a path object and gives a str. Whether the directory
        // exists is not checked here.
        options.cwd = py::cast<std::string>(py::module_::import("os").attr("fsdecode")(cwd));
        if (options.cwd.find('\0') != std::string::npos) throw UsageError("embedded null byte");
    }
    return options;
}

// engine.on_tool_progress: called with the interpreter lock taken; an exception it
// raises is reported as unraisable and the call goes on (Ctrl-C unwinds).
class PythonProgressSink final : public ProgressSink {
public:
    explicit PythonProgressSink(py::object hook) : hook_(host::hold(std::move(hook))) {}

    void report(const std::string& call_id, const std::string& tool, std::optional<double> progress,
                std::optional<double> total, const std::string& message) override {
        // A report may come on a thread that does not hold the lock. It is taken before the
        // arguments are built, since they are Python objects too.
        py::gil_scoped_acquire gil;
        try {
            // The optionals are tested for presence, not for their number, so a progress of 0.0
            // reaches the hook as 0.0 and only a missing one as None.
            host::held(hook_)(to_py_str(call_id), to_py_str(tool), progress ? py::object(py::float_(*progress)) : py::none(),
                              total ? py::object(py::float_(*total)) : py::none(), to_py_str(message));
        } catch (py::error_already_set& e) {
            // This has to come first: once the exception is discarded as unraisable, a Ctrl-C
            // would be printed and lost.
            host::rethrow_if_interrupt(e);
            e.discard_as_unraisable("engine.on_tool_progress");
        }
    }

    // Gives back the callable itself, so reading on_tool_progress returns what was assigned.
    py::object hook() const { return host::held(hook_); }

private:
    // Owns the hook without naming its type; host::held gives the Python object back. Copying this
    // pointer leaves the Python reference count alone, so it needs no lock.
    std::shared_ptr<void> hook_;
};

// Never returns null. A cast of a null pointer is null again, so an unknown name and a source that
// is no MCP server end in the same error.
std::shared_ptr<McpServer> mcp_server(Engine& e, const std::string& name) {
    auto server = std::dynamic_pointer_cast<McpServer>(e.tools().source(name));
    if (!server) throw UsageError("Unknown MCP server: " + name);
    return server;
}

// add_mcp_server's auth=: a bearer token, a callable giving one, or an object with
// token(resource, status, challenge). Called with the interpreter lock taken, from the
// thread of the request that needs a token. Its failures carry their own exception on.
class PythonAuth final : public McpAuth {
public:
    // Chosen once in the constructor and read by token(). Fixed involves no Python object, so it
    // is answered without the lock.
    enum class Kind { Fixed, Callable, Provider };

    // The order of the tests decides: an object that has a token method and can also be called is
    // used through its token method. A str is tried first.
    explicit PythonAuth(const py::object& auth) {
        if (PyUnicode_Check(auth.ptr())) {
            kind_ = Kind::Fixed;
            fixed_ = py::cast<std::string>(auth);
        } else if (py::hasattr(auth, "token") && PyCallable_Check(auth.attr("token").ptr())) {
            kind_ = Kind::Provider;
            // The bound method keeps its object alive. Since it is looked up once here, giving the
            // object another token attribute later has no effect.
            source_ = auth.attr("token");
        } else if (PyCallable_Check(auth.ptr())) {
            kind_ = Kind::Callable;
            source_ = auth;
        } else {
            throw py::type_error("auth must be a str, a callable returning one, or an object with a "
                                 "token(resource, status, challenge) method");
        }
    }
    // The last owner may let go on a thread without the lock, and dropping a Python reference
    // needs it. A Fixed source has no reference and returns at once.
    ~PythonAuth() override {
        if (!source_) return;
        if (!Py_IsInitialized()) {
            // Once the interpreter is gone the lock can no longer be taken and the object cannot
            // be freed, so the reference is given up without lowering its count.
            source_.release();
            return;
        }
        py::gil_scoped_acquire gil;
        // Emptied inside the body because source_ is destroyed only after it, when gil has already
        // let the lock go. By then there must be no reference left to drop.
        source_ = py::object();
    }
    // A copy would raise the reference count of source_ on whatever thread made it, with or
    // without the lock. Users share one object through a shared_ptr instead.
    PythonAuth(const PythonAuth&) = delete;
    PythonAuth& operator=(const PythonAuth&) = delete;

    std::optional<std::string> token(const std::string& resource, int status, const std::string& challenge) override {
        // A fixed token is offered for status 0 only. After a refusal such as 401 it would be the
        // same string again, so nullopt says that there is no other to try.
        if (kind_ == Kind::Fixed) return status == 0 ? std::optional<std::string>(fixed_) : std::nullopt;
        if (kind_ == Kind::Callable && status == 403) return std::nullopt;  // it cannot widen a scope
        // Taken only after the two early returns, so those answers never wait for the interpreter.
        py::gil_scoped_acquire gil;
        try {
            // A plain callable gets no arguments. A provider gets all three, with an empty
            // challenge handed over as None.
            py::object got = kind_ == Kind::Callable
                                 ? source_()
                                 : source_(resource, status, challenge.empty() ? py::object(py::none()) : py::str(challenge));
            // A source that returns None ends here too: it is a TypeError, not a way to say that
            // there is no token. Throwing inside the try sends it through the handler below like
            // the source's own errors.
            if (!PyUnicode_Check(got.ptr())) {
                PyErr_SetString(PyExc_TypeError, "auth gave a token that is not a str");
                throw py::error_already_set();
            }
            return py::cast<std::string>(got);
        } catch (py::error_already_set& e) {
            host::rethrow_if_interrupt(e);
            std::string text = py::cast<std::string>(py::str(e.type().attr("__name__"))) + ": " +
                               py::cast<std::string>(py::str(e.value()));
            // Native code sees a text such as "ValueError: expired". The current exception travels
            // along, so add_mcp_server or the translator in bind_mcp_errors can raise the original
            // Python error again instead of a summary.
            throw McpAuthFailed(text, std::current_exception());
        }
    }

private:
    Kind kind_ = Kind::Fixed;
    std::string fixed_;
    py::object source_;
};

// _quorvel.MCPAuthRequired, made in bind_mcp_errors.
PyObject* g_auth_required = nullptr;

}  // namespace

// Put together on each read from a copy, so the engine's own prompt stays as it was set. The
// system_prompt property reads this text, while its setter replaces only the engine's part.
std::string system_prompt_with_instructions(const Engine& e) {
    std::string prompt = e.system_prompt();
    for (const auto& source : e.tools().sources()) {
        auto server = std::dynamic_pointer_cast<McpServer>(source);
        // Passes over sources that are no MCP servers, servers added without instructions=True,
        // and servers that gave no text.
        if (!server || !server->instructions_in_prompt() || server->instructions().empty()) continue;
        // With the prompt "Be brief." and a server docs that says "Use search.", the result is "Be
        // brief.", a blank line, the heading naming 'docs', and "Use search." on the next line. An
        // empty prompt gets no leading blank lines.
        if (!prompt.empty()) prompt += "\n\n";
        prompt += "Instructions from the MCP server '" + server->name() + "':\n" + server->instructions();
    }
    return prompt;
}


// Must run before an McpAuthRequired can reach Python, since the translator calls the class that
// is created here.
void bind_mcp_errors(py::module_& m) {
    py::dict members;
    members["__doc__"] = "An MCP server asked for authorization (HTTP 401): pass auth= to add_mcp_server.\n"
                         "challenge: the WWW-Authenticate header, or None; resource_metadata: the URL of the\n"
                         "server's protected-resource metadata the challenge names, or None.";
    // Defaults on the class, so an instance made without the translator, say by Python code, still
    // has both attributes.
    members["challenge"] = py::none();
    members["resource_metadata"] = py::none();
    g_auth_required = PyErr_NewException("_quorvel.MCPAuthRequired", PyExc_RuntimeError, members.ptr());
    if (!g_auth_required) throw py::error_already_set();
    m.attr("MCPAuthRequired") = py::handle(g_auth_required);  // the module keeps a reference too; this one stays
    // An exception that neither handler catches leaves this function again, and pybind11 then
    // offers it to the translators registered before this one.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const McpAuthRequired& e) {
            // An instance is made first, rather than setting the error from a text, because the
            // two attributes have to be on it before it is raised.
            py::object error = py::reinterpret_steal<py::object>(PyObject_CallOneArg(g_auth_required, py::str(e.what()).ptr()));
            if (!error) return;  // the call's own error is set
            error.attr("challenge") = e.challenge ? py::object(py::str(*e.challenge)) : py::object(py::none());
            std::optional<std::string> metadata = e.resource_metadata();
            error.attr("resource_metadata") = metadata ? py::object(py::str(*metadata)) : py::object(py::none());
            PyErr_SetObject(g_auth_required, error.ptr());
        } catch (const McpAuthFailed& e) {
            // Throwing from a translator passes the exception on to the next one, so the Python
            // error from the token source arrives with its own type.
            std::rethrow_exception(e.original);
        }
    });
    // The GET streams' threads end before the interpreter does.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        // The lock is let go while the streams are stopped, so a thread that needs it in order to
        // finish can get it. Waiting with the lock held could block both sides for good.
        py::gil_scoped_release unlocked;
        HttpTransport::stop_all_streams();
    }));
}

// add_mcp_server checks its arguments, builds a transport, connects, compares names and only then
// changes the engine's sources. An error in any of the earlier steps leaves the tools as they
// were.
void bind_mcp(EngineClass& engine) {
    engine.def(
        "add_mcp_server",
        [](Engine& e, const std::string& name, py::object command_or_url, double timeout, const std::string& prefix,
           py::object env, py::object cwd, py::object headers, bool sandbox, py::object max_timeout_arg,
           bool instructions, bool resources, py::object auth) {
            std::optional<double> max_timeout;
            if (!max_timeout_arg.is_none()) {
                double seconds = PyFloat_AsDouble(max_timeout_arg.ptr());  // TypeError for a non-number
                // PyFloat_AsDouble returns -1.0 for a failure and also for a real -1.0, so the
                // error flag decides. A real -1.0 goes on and is refused below as less than
                // timeout.
                if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                max_timeout = seconds;
            }
            // Written as a negated comparison so that NaN, which compares false with everything,
            // is refused as well. Infinity is caught by the second test.
            if (!(timeout > 0) || !std::isfinite(timeout))
                throw UsageError("timeout must be a positive number of seconds");
            if (max_timeout && (!(*max_timeout >= timeout) || !std::isfinite(*max_timeout)))
                throw UsageError("max_timeout must be a number of seconds no less than timeout");
            std::unique_ptr<McpTransport> transport;
            // Only a real list means a command to spawn. Anything else is treated as a URL and
            // must convert to a string, so a tuple of arguments is not accepted.
            if (PyList_Check(command_or_url.ptr())) {
                if (!headers.is_none()) throw UsageError("headers apply to HTTP servers only");
                if (!auth.is_none()) throw UsageError("auth applies to HTTP servers only");
                std::vector<std::string> args;
                for (py::handle item : py::reinterpret_borrow<py::list>(command_or_url))
                    args.push_back(py::cast<std::string>(item));
                StdioOptions options = stdio_options(env, cwd);
                // The engine's sandbox is read at this moment, so it has to be set before the
                // server is added.
                if (sandbox) options.sandbox = e.sandbox();
                transport = std::make_unique<StdioTransport>(std::move(args), timeout, std::move(options));
            } else {
                // Refused rather than ignored, so a caller does not believe that a setting took
                // effect where it has no meaning. The stdio branch does the same with headers and
                // auth.
                if (!env.is_none() || !cwd.is_none()) throw UsageError("env and cwd apply to stdio servers only");
                HeaderList extra = string_pairs(headers, "headers");
                HttpTransport::check_headers(extra);
                std::shared_ptr<McpAuth> source;
                if (!auth.is_none()) {
                    // Header names ignore case in HTTP, so AUTHORIZATION counts too. The word has
                    // 13 letters, and comparing the length first spares the other names the full
                    // comparison.
                    for (const auto& [header, value] : extra)
                        if (header.size() == 13 && strcasecmp(header.c_str(), "authorization") == 0)
                            throw UsageError("headers may not set Authorization when auth is given");
                    source = std::make_shared<PythonAuth>(auth);
                }
                transport = std::make_unique<HttpTransport>(name, py::cast<std::string>(command_or_url), timeout,
                                                            std::move(extra), std::move(source));
            }
            McpServerOptions options;
            // With the default timeout of 30 seconds the ceiling is 300. Only a max_timeout the
            // caller gave turns on asking for progress with every call; the derived ceiling does
            // not.
            options.max_timeout = max_timeout.value_or(10 * timeout);
            options.ask_progress = max_timeout.has_value();
            options.read_resource = resources;
            options.instructions_in_prompt = instructions;
            std::shared_ptr<McpServer> server;
            try {
                // Connecting happens in this constructor, so a token may be asked for here, and
                // the tools can be read as soon as it returns.
                server = std::make_shared<McpServer>(name, prefix, std::move(transport), options);
            } catch (const McpAuthFailed& e) {
                std::rethrow_exception(e.original);  // the source of tokens' own error
            }
            // Has to come before the server is added: afterwards tool_names would contain the
            // server's own tools, and each of them would look like a clash.
            std::vector<std::string> clashes = clashing_names(e, *server);
            // A server that lists no tools is not kept (nor is the one it replaces).
            if (server->tools().empty())
                e.remove_tool_source(name);
            else
                e.add_tool_source(std::move(server));
            if (!clashes.empty()) {
                std::string list;
                for (const auto& clash : clashes) list += (list.empty() ? "" : ", ") + clash;
                std::string text = "MCP server '" + name + "' lists tools whose names are taken already: " + list +
                                   " (a prefix tells them apart)";
                // Under a warnings filter that turns warnings into errors this call fails and the
                // error is raised. The server has been added by then and stays.
                if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
            }
        },
        py::arg("name"), py::arg("command_or_url"), py::kw_only(), py::arg("timeout") = 30.0, py::arg("prefix") = "",
        py::arg("env") = py::none(), py::arg("cwd") = py::none(), py::arg("headers") = py::none(),
        py::arg("sandbox") = true, py::arg("max_timeout") = py::none(), py::arg("instructions") = false,
        py::arg("resources") = false, py::arg("auth") = py::none(),
        "Connect to an MCP server.\n"
        "command_or_url: list[str] -> stdio (spawn process),\n"
        "                str -> HTTP (JSON-RPC POST to URL; http or https, proxies from the environment)\n"
        "sandbox: a stdio server started while engine.sandbox is set runs under it unless this is False\n"
        "max_timeout: every call asks for progress, and each progress report restarts its timeout,\n"
        "  up to this many seconds in all (without it: only while on_tool_progress is set, up to 10 x timeout)\n"
        "instructions: the server's instructions are added to the system prompt\n"
        "resources: a server that offers resources gets a tool <prefix>read_resource(uri)\n"
        "auth: HTTP only: a bearer token (str), a callable returning one (called again after a 401), or an\n"
        "      object with token(resource, status, challenge) such as quorvel.OAuth. Without it a 401 raises\n"
        "      MCPAuthRequired.");
    engine.def(
        "refresh_mcp",
        [](Engine& e, py::object name) {
            // Holds shared pointers, so each source stays alive through its refresh even if the
            // engine drops it meanwhile.
            std::vector<std::shared_ptr<ToolSource>> sources;
            if (name.is_none()) {
                sources = e.tools().sources();
            } else {
                std::string wanted = py::cast<std::string>(name);
                auto source = e.tools().source(wanted);
                if (!std::dynamic_pointer_cast<McpServer>(source)) throw UsageError("Unknown MCP server: " + wanted);
                sources.push_back(source);
            }
            // The servers are refreshed one after another. An error from one ends the loop, and
            // those after it keep the tools they had.
            for (const auto& source : sources)
                if (auto server = std::dynamic_pointer_cast<McpServer>(source)) server->refresh();
        },
        py::arg("name") = py::none(), "List the tools of an MCP server again (of every server when name is None).");
    engine.def(
        "mcp_tool_info",
        [](Engine& e, const std::string& name) {
            // Sources are searched in the engine's order and the first tool with that name wins,
            // so of two servers with the same tool name only the earlier is described.
            for (const auto& source : e.tools().sources()) {
                auto server = std::dynamic_pointer_cast<McpServer>(source);
                if (!server) continue;
                for (const auto& tool : server->tools()) {
                    auto* mcp = dynamic_cast<McpToolBase*>(tool.get());
                    if (!mcp || tool->name() != name) continue;
                    json info = mcp->info();
                    // info is a copy, so the added key does not end up in what the tool itself
                    // keeps.
                    info["server"] = server->name();
                    return json_to_py(info);
                }
            }
            throw UsageError("Unknown MCP tool: " + name);
        },
        py::arg("name"),
        "What an MCP server lists of one of its tools (by the engine's name for it): a dict of\n"
        "server, name (the server's), title, annotations and outputSchema (None when not given).");
    engine.def(
        "mcp_instructions",
        [](Engine& e, const std::string& name) -> py::object {
            // A server that sent an empty text and one that sent none look the same here: both
            // give None.
            const std::string& text = mcp_server(e, name)->instructions();
            return text.empty() ? py::object(py::none()) : py::object(to_py_str(text));
        },
        py::arg("name"), "The instructions the MCP server gave when it connected, or None.");
    engine.def(
        "mcp_resources",
        [](Engine& e, const std::string& name) {
            auto server = mcp_server(e, name);
            // A server that offers no resources is not asked for a list; the caller gets an empty
            // one at once.
            if (!server->has_resources()) return py::list();
            py::list out;
            for (const json& resource : server->resources()) out.append(json_to_py(resource));
            return out;
        },
        py::arg("name"),
        "The resources an MCP server lists, every page of them (an empty list when it offers none).");
    engine.def_property(
        "on_tool_progress",
        [](const Engine& e) -> py::object {
            // The cast finds only a sink that wraps a Python callable. No sink, or one of another
            // type, reads as None.
            if (auto* sink = dynamic_cast<PythonProgressSink*>(e.progress_sink().get())) return sink->hook();
            return py::none();
        },
        [](Engine& e, py::object hook) {
            if (hook.is_none()) return e.set_progress_sink(nullptr);
            // Checked before the sink is replaced, so after a TypeError the previous hook is still
            // in use.
            if (!PyCallable_Check(hook.ptr())) throw py::type_error("on_tool_progress must be a callable or None");
            e.set_progress_sink(std::make_shared<PythonProgressSink>(std::move(hook)));
        },
        "Called as fn(call_id, tool_name, progress, total, message) for each progress report and log\n"
        "message an MCP tool's server sends while the call runs (progress and total None for a log\n"
        "message); tool calls then ask for progress. An exception it raises is reported, not raised.");
}

}  // namespace quorvel
