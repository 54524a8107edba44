// Owners of the GLib objects the D-Bus code holds.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace http_auth {

struct gerror_deleter {
  void operator()(GError *e) const noexcept { g_error_free(e); }
};
struct gvariant_deleter {
  void operator()(GVariant *v) const noexcept { g_variant_unref(v); }
};
struct gobject_deleter {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
struct gfree_deleter {
  void operator()(gpointer p) const noexcept { g_free(p); }
};

using unique_gerror = std::unique_ptr<GError, gerror_deleter>;
using unique_gvariant = std::unique_ptr<GVariant, gvariant_deleter>;
using unique_gconnection = std::unique_ptr<GDBusConnection, gobject_deleter>;
using unique_gchar = std::unique_ptr<gchar, gfree_deleter>;

// Hands a GError** to a GLib call and takes ownership of what it stores.
class gerror_out {
 public:
  explicit gerror_out(unique_gerror &owner) noexcept : owner_(owner) {}
  ~gerror_out() { owner_.reset(error_); }
  operator GError **() noexcept { return &error_; }

 private:
  unique_gerror &owner_;
  GError *error_ = nullptr;
};

}  // namespace http_auth
