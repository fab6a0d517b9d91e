#include "tools/builtin.hpp"

#include "tools/bash.hpp"
#include "tools/edit.hpp"
#include "tools/glob.hpp"
#include "tools/grep.hpp"
#include "tools/read.hpp"
#include "tools/web_fetch.hpp"
#include "tools/web_search.hpp"
#include "tools/write.hpp"

namespace quorvel {

std::vector<std::unique_ptr<ToolBase>> make_builtin_tools() {
    std::vector<std::unique_ptr<ToolBase>> tools;
    tools.push_back(std::make_unique<ReadTool>());
    tools.push_back(std::make_unique<WriteTool>());
    tools.push_back(std::make_unique<EditTool>());
    tools.push_back(std::make_unique<BashTool>());
    tools.push_back(std::make_unique<GrepTool>());
    tools.push_back(std::make_unique<GlobTool>());
    tools.push_back(std::make_unique<WebFetchTool>());
    tools.push_back(std::make_unique<WebSearchTool>());
    return tools;
}

}  // namespace quorvel
