/*
 * Finds, loads and remembers the tool's shared modules. openModule answers from a table of loaded
 * modules or else takes the first matching file from moduleSearchDirs, opens it and asks its entry
 * function for a table, passing the tool's version. One lock covers all of this, and a failure is
 * not remembered, so a later call tries again.
 */
#include "tools/qlume/Module.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/ToolError.h"

namespace fs = std::filesystem;

namespace qlume {

namespace {

std::mutex modulesLock;
// A local static is built on first use, so it does not depend on the order in which globals are
// initialised. Callers must hold modulesLock.
std::map<std::string, const void*>& loadedModules()
{
    static std::map<std::string, const void*> modules;
    return modules;
}

std::string fileName(const ModuleInfo& module) { return std::string("qlume-") + module.name + ".so"; }

}  // namespace

// When the program's folder is unknown the list is empty, and openModule words its message for
// that case.
std::vector<std::string> moduleSearchDirs()
{
    std::vector<std::string> dirs;
    const std::string exeDir = executableDir();
    if (!exeDir.empty()) {
        dirs.push_back(exeDir);
        dirs.push_back(fs::path(exeDir + "/../" QLUME_MODULE_LIBDIR).lexically_normal().string());
        // A program of this build tree that is not the tool itself (a test program).
        const std::string root = fs::path(QLUME_BUILD_ROOT).lexically_normal().string() + "/";
        // The slash at the end of both paths keeps a folder like /src/build2 from passing as part
        // of /src/build.
        if ((fs::path(exeDir).lexically_normal().string() + "/").starts_with(root))
            dirs.push_back(QLUME_MODULE_BUILD_DIR);
    }
    return dirs;
}

// The lock is not recursive, so a module must not call openModule while it is being loaded or from
// its entry function. The result has no type: the caller has to pair the module with the right
// table.
const void* openModule(const ModuleInfo& module)
{
    const std::lock_guard<std::mutex> hold(modulesLock);
    auto& modules = loadedModules();
    if (const auto found = modules.find(module.name); found != modules.end())
        return found->second;

    const std::string file = fileName(module);
    const std::vector<std::string> dirs = moduleSearchDirs();
    std::string path;
    for (const std::string& dir : dirs) {
        std::error_code error;
        // With an error code, a folder that does not exist simply counts as no match.
        if (fs::is_regular_file(dir + "/" + file, error)) {
            path = dir + "/" + file;
            break;
        }
    }
    if (path.empty()) {
        std::string searched;
        for (const std::string& dir : dirs)
            searched += (searched.empty() ? "" : ", ") + dir;
        throw ToolError(kExitInternal, std::string(module.purpose) + " needs the tool's module " + file +
                                           ", which is missing (searched " +
                                           (searched.empty() ? "nowhere: the program's folder is unknown" : searched) +
                                           "); install it again with the Debian package qlume");
    }
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of later work;
    // RTLD_LOCAL keeps the module's symbols from serving libraries loaded afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw ToolError(kExitInternal, std::string(module.purpose) + ": cannot load the tool's module " + path + ": " +
                                           (why ? why : "unknown error") + " (it needs the Debian packages " +
                                           module.packages + ")");
    }
    const auto entry = reinterpret_cast<ModuleEntry>(dlsym(handle, kModuleEntry));
    // A library without the entry function and one that refuses this version both give a null
    // table and share the error below.
    const void* table = entry ? entry(QLUME_TOOL_VERSION) : nullptr;
    if (!table) {
        dlclose(handle);
        throw ToolError(kExitInternal, std::string(module.purpose) + ": the module " + path +
                                           " is not of this qlume (" QLUME_TOOL_VERSION
                                           "); install the tool and its modules together");
    }
    // The module stays loaded for the rest of the process: the objects it
    // makes (and their code) may live until exit.
    modules.emplace(module.name, table);
    return table;
}

}  // namespace qlume
