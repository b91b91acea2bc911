#include "app/linux/dbus_runtime.h"

#include "fenro-core/thread_name.h"

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <thread>

namespace fenro::linux::dbus {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using MessagePtr = std::unique_ptr<GDBusMessage, ObjectUnref>;

CallError local_error(const GError* e) {
  CallError out;
  out.text = e && e->message ? e->message : "unknown error";
  out.timed_out = e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  return out;
}

// The text of an error reply: its name, then its first string argument, or
// "no details" when it carries none.
CallError reply_error(GDBusMessage* reply) {
  CallError out;
  const gchar* name = g_dbus_message_get_error_name(reply);
  out.name = name ? name : "";
  std::string details;
  GVariant* body = g_dbus_message_get_body(reply);
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(body) > 0) {
    GVariant* first = g_variant_get_child_value(body, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) details = g_variant_get_string(first, nullptr);
    g_variant_unref(first);
  }
  out.text = fmt::format("{}: {}", out.name, details.empty() ? "no details" : details);
  return out;
}

struct Runtime {
  GMainContext* context = nullptr;
};

// Never destroyed: the thread runs until the process ends, and nothing at
// exit may pull the context from under it.
Runtime& runtime() {
  static Runtime* rt = [] {
    auto* r = new Runtime;
    r->context = g_main_context_new();
    GMainContext* ctx = r->context;
    std::thread([ctx] {
      set_current_thread_name("fenro-dbus");
      g_main_context_push_thread_default(ctx);
      for (;;) g_main_context_iteration(ctx, TRUE);
    }).detach();
    return r;
  }();
  return *rt;
}

struct Work {
  const std::function<void()>* work;
  std::promise<void> done;
};

gboolean run_work(gpointer data) {
  auto* w = static_cast<Work*>(data);
  (*w->work)();
  w->done.set_value();
  return G_SOURCE_REMOVE;
}

}  // namespace

Connection adopt(GDBusConnection* owned) {
  return Connection(owned, [](GDBusConnection* c) {
    if (c) g_object_unref(c);
  });
}

CallError call_error(const GError* error) { return local_error(error); }

CallResult call_method(GDBusConnection* connection, const char* destination, const char* path,
                       const char* interface, const char* member, GVariant* parameters, int timeout_ms) {
  CallResult result;
  GDBusMessage* message = g_dbus_message_new_method_call(destination, path, interface, member);
  MessagePtr owned_message(message);
  if (parameters) g_dbus_message_set_body(message, parameters);
  GError* raw = nullptr;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms, nullptr, nullptr, &raw);
  ErrorPtr err(raw);
  if (!reply) {
    result.error = local_error(err.get());
    return result;
  }
  MessagePtr owned_reply(reply);
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    result.error = reply_error(reply);
    return result;
  }
  GVariant* body = g_dbus_message_get_body(reply);
  if (body) result.body = VariantPtr(g_variant_ref(body));
  return result;
}

ConnectResult connect_session_bus(const char* name) {
  ConnectResult out;
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!address) {
    ErrorPtr err(raw);
    out.error = local_error(err.get());
    return out;
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  if (!c) {
    ErrorPtr err(raw);
    out.error = local_error(err.get());
    return out;
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  Connection conn = adopt(c);
  if (name) {
    // DO_NOT_QUEUE alone: never take the name from its owner, never let a
    // later requester take it from us, never wait in the bus's queue.
    constexpr guint32 kDoNotQueue = 4;
    auto reply = call_method(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName", g_variant_new("(su)", name, kDoNotQueue), -1);
    if (reply.error) {
      out.error = *reply.error;
      close_connection(conn);
      return out;
    }
    guint32 code = 0;
    if (reply.body && g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(u)")))
      g_variant_get(reply.body.get(), "(u)", &code);
    if (code == 3) {  // DBUS_REQUEST_NAME_REPLY_EXISTS
      out.name_taken = true;
      close_connection(conn);
      return out;
    }
    if (code != 1) {  // anything but DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      out.error.text = fmt::format("the bus answered {} to the request for {}", code, name);
      close_connection(conn);
      return out;
    }
  }
  out.connection = std::move(conn);
  return out;
}

std::optional<std::string> hold_shared_session_bus() {
  static std::mutex mu;
  static GDBusConnection* held = nullptr;  // never released
  std::lock_guard lock(mu);
  if (held) return std::nullopt;
  GError* raw = nullptr;
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!shared) {
    ErrorPtr err(raw);
    return local_error(err.get()).text;
  }
  g_dbus_connection_set_exit_on_close(shared, FALSE);
  held = shared;
  return std::nullopt;
}

void close_connection(Connection& connection) {
  if (connection && !g_dbus_connection_is_closed(connection.get()))
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  connection.reset();
}

GMainContext* runtime_context() { return runtime().context; }

void run_on_runtime(const std::function<void()>& work) {
  GMainContext* ctx = runtime_context();
  if (g_main_context_is_owner(ctx)) {
    work();
    return;
  }
  Work w{&work, {}};
  auto done = w.done.get_future();
  // An idle source always runs on the thread that iterates the context,
  // unlike g_main_context_invoke, which may run the work right here.
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, run_work, &w, nullptr);
  g_source_attach(source, ctx);
  g_source_unref(source);
  done.wait();
}

}  // namespace fenro::linux::dbus
