/*
 * Registers the account-category commands. Each is a lambda wrapped by daemon_command that reads
 * its arguments, calls one daemon route and turns the reply into the command's result. Create and
 * update share form_of. Update, delete and the membership commands put the category or account id
 * into the route through id_route. Reads and membership changes go through data_or_default, and
 * create and update go through require_data with their own failure message. delete_category and
 * set_account_categories pass the raw JSON reply to accepted.
 */
#include "commands/category.hpp"

#include "commands/forward.hpp"
#include "models/category.hpp"

namespace qv::app {

namespace {

// Only the name is required. A missing description becomes the empty string, so every create or
// update body carries both fields.
CategoryFormBody form_of(const Args& args) {
    return CategoryFormBody{args.get<std::string>("name"), args.optional<std::string>("description").value_or("")};
}

}  // namespace

void install_category_commands(CommandRegistry& registry) {
    registry.set("get_categories", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
        return to_result(data_or_default(daemon.get<std::vector<CategoryRaw>>("/category/list")));
    }));
    registry.set("create_category", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return to_result(require_data(daemon.post<CategoryRaw>("/category/create", form_of(args)), "创建分类失败"));
    }));
    registry.set("update_category", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        const std::string route = id_route("/category/update/", args.get<std::uint64_t>("cid"));
        return to_result(require_data(daemon.post<CategoryRaw>(route, form_of(args)), "更新分类失败"));
    }));
    registry.set("delete_category", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return accepted(daemon.del<nlohmann::json>(id_route("/category/delete/", args.get<std::uint64_t>("cid"))));
    }));
    registry.set("set_account_categories", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        // The whole cids list goes in one body, and the account id goes in the route.
        SetCategoriesForAccountBody body{args.get<std::vector<std::uint64_t>>("cids")};
        return accepted(
            daemon.post<nlohmann::json>(id_route("/category/setForAccount/", args.get<std::uint64_t>("aid")), body));
    }));
    registry.set("add_accounts_to_category", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        AddAccountsToCategoryBody body{args.get<std::vector<std::uint64_t>>("aids")};
        const std::string route = id_route("/category/addAccounts/", args.get<std::uint64_t>("cid"));
        return to_result(data_or_default(daemon.post<AddAccountsToCategoryResult>(route, body)));
    }));
    registry.set("delete_accounts_in_category",
                 daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
                     // Removal sends the same aids body type as adding, but posts it to the
                     // deleteAccounts route and reads the reply as a different result type.
                     AddAccountsToCategoryBody body{args.get<std::vector<std::uint64_t>>("aids")};
                     const std::string route = id_route("/category/deleteAccounts/", args.get<std::uint64_t>("cid"));
                     return to_result(data_or_default(daemon.post<DeleteAccountsInCategoryResult>(route, body)));
                 }));
}

}  // namespace qv::app
