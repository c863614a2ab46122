/*
 * Makes one process per session-bus name the primary instance and forwards later launches to it.
 * acquire opens a private session-bus connection, exports an object with an Activate method, and
 * then asks the bus for the name without queueing. The name's owner keeps the object, and each
 * later launch's arguments and working folder reach its handler through on_call. Any other process
 * withdraws its object, calls Activate on the owner and becomes the secondary. Impl owns the
 * connection, the interface data and the registration, and releases them in its destructor.
 */
#include "shell/plugins/single_instance.hpp"

#include <gio/gio.h>

#include <filesystem>

namespace qv::shell {

namespace {

constexpr const char* kObjectPath = "/com/quorvane/Quorvane/SingleInstance";
constexpr const char* kInterface = "com.quorvane.SingleInstance";
// Interface data for the exported object: one Activate method that takes the argument list and the
// working folder.
constexpr const char* kIntrospection =
    "<node><interface name='com.quorvane.SingleInstance'>"
    "<method name='Activate'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";
constexpr int kCallTimeoutMs = 5000;

// RequestName flags and answers of the bus daemon.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// Takes GLib's message out of the error and clears the error, or uses the fallback text when no
// error was set.
std::string take_error(GError*& error, const char* fallback) {
    std::string text = error != nullptr ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

}  // namespace

struct SingleInstance::Impl {
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    Handler handler;

    // Releases in reverse order of setup: the object registration, then the parsed interface, then
    // the connection.
    ~Impl() {
        if (connection != nullptr && registration != 0) g_dbus_connection_unregister_object(connection, registration);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }

    // Any method other than Activate gets the bus's unknown-method error.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(method, "Activate") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "unknown method");
            return;
        }
        std::vector<std::string> args;
        GVariantIter* iter = nullptr;
        const gchar* cwd = nullptr;
        // The argument iterator is freed after use, and the borrowed strings are copied into args
        // and dir, because they live only as long as params.
        g_variant_get(params, "(as&s)", &iter, &cwd);
        const gchar* arg = nullptr;
        while (g_variant_iter_loop(iter, "&s", &arg)) args.emplace_back(arg);
        g_variant_iter_free(iter);
        const std::string dir = cwd != nullptr ? cwd : "";
        // The reply goes out before the handler runs, so the calling launch is not held while the
        // handler works.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (self->handler) self->handler(args, dir);
    }
};

SingleInstance::SingleInstance(Role role, std::unique_ptr<Impl> impl) : role_(role), impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(std::string bus_name,
                                                                                    std::vector<std::string> args,
                                                                                    std::string cwd,
                                                                                    Handler on_second) {
    GError* error = nullptr;
    // A connection of our own: the shared one would deliver our calls to ourselves on one context.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return std::unexpected("session bus: " + take_error(error, "no address"));
    // From here, each early return destroys impl, which closes the connection and undoes whatever
    // was set up so far.
    auto impl = std::make_unique<Impl>();
    impl->connection = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (impl->connection == nullptr) return std::unexpected("session bus: " + take_error(error, "cannot connect"));
    // With this set, losing the bus does not end the process.
    g_dbus_connection_set_exit_on_close(impl->connection, FALSE);

    // The object goes up before the name is taken, so a launch that sees the name finds the object.
    impl->handler = std::move(on_second);
    impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (impl->node == nullptr) return std::unexpected(take_error(error, "bad interface"));
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
    // impl.get() is the call data; the Impl object keeps its address when the unique_ptr moves
    // into SingleInstance.
    impl->registration = g_dbus_connection_register_object(impl->connection, kObjectPath,
                                                           impl->node->interfaces[0], &vtable, impl.get(),
                                                           nullptr, &error);
    if (impl->registration == 0) return std::unexpected(take_error(error, "cannot export the object"));

    GVariant* reply = g_dbus_connection_call_sync(
        impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return std::unexpected("RequestName: " + take_error(error, "no reply"));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // Owning the name, whether newly or already, makes this process primary; any other answer
    // means another process holds it.
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
        return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Primary, std::move(impl)));
    }

    // A secondary serves no calls, so its object is withdrawn before it calls the owner.
    g_dbus_connection_unregister_object(impl->connection, impl->registration);
    impl->registration = 0;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string& a : args) g_variant_builder_add(&builder, "s", a.c_str());
    // No auto-start, so the bus never launches a service for the name; the call waits at most
    // kCallTimeoutMs.
    reply = g_dbus_connection_call_sync(impl->connection, bus_name.c_str(), kObjectPath, kInterface, "Activate",
                                        g_variant_new("(ass)", &builder, cwd.c_str()), nullptr,
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return std::unexpected("the running instance did not answer: " + take_error(error, "?"));
    g_variant_unref(reply);
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Secondary, std::move(impl)));
}

// The forwarded arguments include argv[0]. When the working folder cannot be read, current_path
// gives an empty path, so an empty cwd is sent.
std::expected<std::unique_ptr<SingleInstance>, std::string> acquire_single_instance(
    int argc, char** argv, SingleInstance::Handler on_second) {
    std::vector<std::string> args(argv, argv + argc);
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    return SingleInstance::acquire(kSingleInstanceBusName, std::move(args), cwd, std::move(on_second));
}

}  // namespace qv::shell
