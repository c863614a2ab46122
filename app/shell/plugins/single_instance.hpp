#pragma once

// One running instance per user session. The first process owns a name on the session bus; a later
// launch finds it taken, hands its arguments and working folder to the owner and is told to exit.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::shell {

inline constexpr const char* kSingleInstanceBusName = "com.quorvane.app.SingleInstance";  // the identifier + ".SingleInstance"

class SingleInstance {
  public:
    enum class Role { Primary, Secondary };
    // Runs on the main context that was the thread's default when the instance was acquired.
    using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

    // Primary: the name is now ours and `on_second` answers later launches for as long as this object
    // lives. Secondary: the owner has received `args` and `cwd`. Blocks at most a few seconds; the
    // error names what failed on the bus.
    static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(std::string bus_name,
                                                                               std::vector<std::string> args,
                                                                               std::string cwd, Handler on_second);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return role_; }

    struct Impl;

  private:
    SingleInstance(Role role, std::unique_ptr<Impl> impl);
    Role role_;
    std::unique_ptr<Impl> impl_;
};

// The entry the setup step calls with the launch's argument list: `kSingleInstanceBusName`, the
// current working folder.
std::expected<std::unique_ptr<SingleInstance>, std::string> acquire_single_instance(
    int argc, char** argv, SingleInstance::Handler on_second);

}  // namespace qv::shell
