/*
 * Shows the agent's icon, menu and balloons on a Linux desktop through GTK 3, AppIndicator and
 * libnotify, all opened at run time so that the program also starts where they are absent.
 * chooseTrayBackend probes the desktop and the session bus first and falls back to HeadlessTray.
 * DesktopTray::start spawns one thread that builds the icon and stays in the GTK main loop; later
 * work from other threads is queued onto it with post. Texts, callback and thread handle are
 * shared under mu_, while GTK objects belong to the GTK thread alone. A stop is final: start fails
 * after it.
 */
#include "tray/desktop_tray.h"

#include <dlfcn.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "common/text.h"

namespace vorda::tray {

namespace {

// The few GLib, GIO, GTK, AppIndicator and libnotify entry points the icon uses, by name. The
// types are the C ABI's: every object is a pointer, gboolean is int.
struct GError {
  // Same layout as GLib's public GError. GLib allocates these, so they must go back through
  // g_error_free, not delete.
  uint32_t domain;
  int code;
  char* message;
};
using GSourceFunc = int (*)(void*);
using GCallback = void (*)();

// Each member must be spelled exactly like the exported C symbol, because VORDA_LOOKUP turns the
// member name into the dlsym name. Nothing checks the signatures against the libraries; a wrong
// parameter type here compiles and fails only at run time.
struct DesktopLibs {
  // glib / gobject / gio
  unsigned (*g_idle_add)(GSourceFunc, void*) = nullptr;
  void (*g_error_free)(GError*) = nullptr;
  void (*g_object_unref)(void*) = nullptr;
  unsigned long (*g_signal_connect_data)(void*, const char*, GCallback, void*, void*, int) = nullptr;
  // gtk
  int (*gtk_init_check)(int*, char***) = nullptr;
  void (*gtk_main)() = nullptr;
  void (*gtk_main_quit)() = nullptr;
  void* (*gtk_menu_new)() = nullptr;
  void* (*gtk_menu_item_new_with_label)(const char*) = nullptr;
  void* (*gtk_separator_menu_item_new)() = nullptr;
  void (*gtk_menu_shell_append)(void*, void*) = nullptr;
  void (*gtk_widget_show_all)(void*) = nullptr;
  // appindicator
  void* (*app_indicator_new)(const char*, const char*, int) = nullptr;
  void (*app_indicator_set_status)(void*, int) = nullptr;
  void (*app_indicator_set_menu)(void*, void*) = nullptr;
  void (*app_indicator_set_icon_theme_path)(void*, const char*) = nullptr;
  void (*app_indicator_set_icon_full)(void*, const char*, const char*) = nullptr;
  void (*app_indicator_set_title)(void*, const char*) = nullptr;
  void (*app_indicator_set_secondary_activate_target)(void*, void*) = nullptr;
  // libnotify (optional: without it there are no balloons)
  int (*notify_init)(const char*) = nullptr;
  void* (*notify_notification_new)(const char*, const char*, const char*) = nullptr;
  void (*notify_notification_set_urgency)(void*, int) = nullptr;
  int (*notify_notification_show)(void*, GError**) = nullptr;
};

// GIO for the probe only.
struct GioLibs {
  void* (*g_bus_get_sync)(int, void*, GError**) = nullptr;
  // Declared variadic like the C function, since calling a variadic function through a
  // fixed-argument pointer type is undefined behaviour. The same holds for g_variant_get.
  void* (*g_variant_new)(const char*, ...) = nullptr;
  void (*g_variant_get)(void*, const char*, ...) = nullptr;
  int (*g_variant_get_boolean)(void*) = nullptr;
  void (*g_variant_unref)(void*) = nullptr;
  void* (*g_dbus_connection_call_sync)(void*, const char*, const char*, const char*, const char*, void*, const void*,
                                       int, int, void*, GError**) = nullptr;
  void (*g_object_unref)(void*) = nullptr;
  void (*g_error_free)(GError*) = nullptr;
};

// No library header is included, so these six values have to equal the enum values of the
// libraries' C interfaces.
constexpr int kAppIndicatorCategoryApplicationStatus = 0;
constexpr int kAppIndicatorStatusPassive = 0;
constexpr int kAppIndicatorStatusActive = 1;
constexpr int kNotifyUrgencyNormal = 1;
constexpr int kNotifyUrgencyCritical = 2;
constexpr int kBusTypeSession = 2;

// Libraries stay loaded for the life of the process: GTK cannot be unloaded.
void* openLibrary(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

// F is deduced from the table member, so the symbol is cast to exactly that pointer type. A null
// lib gives false, which lets callers pass on a failed dlopen result unchecked.
template <typename F>
bool lookUp(void* lib, const char* name, F& fn) {
  if (!lib) return false;
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

#define VORDA_LOOKUP(lib, table, name) lookUp(lib, #name, (table).name)

// Loaded once; null with why set when a required library or entry point is missing.
const DesktopLibs* desktopLibs(std::string& why) {
  // The outcome of the first call, failure included, is kept for the life of the process:
  // installing a missing library later takes effect only after a restart.
  static std::once_flag once;
  static DesktopLibs libs;
  static bool ok = false;
  static std::string missing;
  std::call_once(once, [] {
    void* glib = openLibrary("libglib-2.0.so.0");
    void* gobject = openLibrary("libgobject-2.0.so.0");
    void* gtk = openLibrary("libgtk-3.so.0");
    void* ind = openLibrary("libayatana-appindicator3.so.1");
    if (!glib || !gobject || !gtk || !ind) {
      missing = "libayatana-appindicator3 or GTK 3 is not installed";
      return;
    }
    // The chain stops at the first missing symbol and may leave the table half filled. That does
    // no harm, as ok stays false and callers then get null instead of the table.
    const bool all =
        VORDA_LOOKUP(glib, libs, g_idle_add) && VORDA_LOOKUP(glib, libs, g_error_free) &&
        VORDA_LOOKUP(gobject, libs, g_object_unref) && VORDA_LOOKUP(gobject, libs, g_signal_connect_data) &&
        VORDA_LOOKUP(gtk, libs, gtk_init_check) && VORDA_LOOKUP(gtk, libs, gtk_main) &&
        VORDA_LOOKUP(gtk, libs, gtk_main_quit) && VORDA_LOOKUP(gtk, libs, gtk_menu_new) &&
        VORDA_LOOKUP(gtk, libs, gtk_menu_item_new_with_label) && VORDA_LOOKUP(gtk, libs, gtk_separator_menu_item_new) &&
        VORDA_LOOKUP(gtk, libs, gtk_menu_shell_append) && VORDA_LOOKUP(gtk, libs, gtk_widget_show_all) &&
        VORDA_LOOKUP(ind, libs, app_indicator_new) &&
        VORDA_LOOKUP(ind, libs, app_indicator_set_status) && VORDA_LOOKUP(ind, libs, app_indicator_set_menu) &&
        VORDA_LOOKUP(ind, libs, app_indicator_set_icon_theme_path) &&
        VORDA_LOOKUP(ind, libs, app_indicator_set_icon_full) && VORDA_LOOKUP(ind, libs, app_indicator_set_title) &&
        VORDA_LOOKUP(ind, libs, app_indicator_set_secondary_activate_target);
    if (!all) {
      missing = "an AppIndicator or GTK entry point is missing";
      return;
    }
    if (void* notify = openLibrary("libnotify.so.4")) {
      const bool n = VORDA_LOOKUP(notify, libs, notify_init) && VORDA_LOOKUP(notify, libs, notify_notification_new) &&
                     VORDA_LOOKUP(notify, libs, notify_notification_set_urgency) &&
                     VORDA_LOOKUP(notify, libs, notify_notification_show);
      // notify_init doubles as the flag for all of libnotify. If, say, only
      // notify_notification_show is missing, it is cleared here and showBalloon returns early
      // instead of calling a null pointer.
      if (!n) libs.notify_init = nullptr;
    }
    ok = true;
  });
  why = missing;
  return ok ? &libs : nullptr;
}

// Kept apart from desktopLibs so that the probe can run without loading GTK or the indicator
// library.
const GioLibs* gioLibs() {
  static std::once_flag once;
  static GioLibs libs;
  static bool ok = false;
  std::call_once(once, [] {
    void* glib = openLibrary("libglib-2.0.so.0");
    void* gobject = openLibrary("libgobject-2.0.so.0");
    void* gio = openLibrary("libgio-2.0.so.0");
    ok = VORDA_LOOKUP(gio, libs, g_bus_get_sync) && VORDA_LOOKUP(glib, libs, g_variant_new) &&
         VORDA_LOOKUP(glib, libs, g_variant_get) && VORDA_LOOKUP(glib, libs, g_variant_get_boolean) &&
         VORDA_LOOKUP(glib, libs, g_variant_unref) && VORDA_LOOKUP(gio, libs, g_dbus_connection_call_sync) &&
         VORDA_LOOKUP(gobject, libs, g_object_unref) && VORDA_LOOKUP(glib, libs, g_error_free);
  });
  return ok ? &libs : nullptr;
}

#undef VORDA_LOOKUP

// A variable that is set but empty counts as unset.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

class DesktopTray final : public TrayBackend {
 public:
  explicit DesktopTray(std::filesystem::path icons) : icons_(std::move(icons)) {}
  // The thread must be joined before the members it uses go away, and destroying a joinable
  // std::thread would terminate the process. After an explicit stop this call finds no thread and
  // returns.
  ~DesktopTray() override { stop(); }

  Status start(std::function<void(MenuItem)> onMenu) override {
    std::string why;
    libs_ = desktopLibs(why);
    if (!libs_) return fail(why);
    {
      // mu_ is released before the wait below: run calls applyIcon, which takes mu_, so holding it
      // until the thread reports would deadlock.
      std::lock_guard lk(mu_);
      if (thread_.joinable() || stopped_) return fail("the desktop icon was already started");
      onMenu_ = std::move(onMenu);
    }
    std::promise<Status> ready;
    auto readyFuture = ready.get_future();
    // run reports through ready exactly once, either a failure just before it returns or success
    // just before it enters gtk_main, so start can return the real result of the setup.
    std::thread t([this, &ready] { run(ready); });
    Status st = readyFuture.get();
    if (!st) {
      // thread_ stays empty on this path, so a failed start may be tried again.
      t.join();
      return st;
    }
    std::lock_guard lk(mu_);
    // From here on thread_ is joinable, which is the sign the other methods test before they post
    // to the GTK thread.
    thread_ = std::move(t);
    return {};
  }

  // Must not be called on the GTK thread, for instance from the menu callback, because a thread
  // cannot join itself. Moving the handle out under the lock means that only one of several
  // callers joins.
  void stop() override {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      onMenu_ = nullptr;
      t = std::move(thread_);
    }
    if (!t.joinable()) return;
    // If gtk_main has not been entered yet, this task waits in the queue until the loop runs, so
    // the quit is not lost. The join below is made without mu_, since queued tasks may need it.
    post([this] {
      libs_->app_indicator_set_status(indicator_, kAppIndicatorStatusPassive);
      libs_->gtk_main_quit();
    });
    t.join();
  }

  void setIcon(std::string_view severity, std::string_view tooltip) override {
    {
      std::lock_guard lk(mu_);
      severity_ = severity;
      tooltip_ = tooltip;
      if (!thread_.joinable()) return;  // start() shows what is stored here
    }
    // The task carries no values but reads the stored ones when it runs. After quick calls with
    // "warning" and then "critical", both tasks may show "critical".
    post([this] { applyIcon(); });
  }

  // Unlike setIcon this stores nothing: a balloon asked for before start, after stop or without
  // libnotify is dropped.
  void showBalloon(std::string_view title, std::string_view text, bool warning) override {
    {
      std::lock_guard lk(mu_);
      // The order of the tests matters: libs_ is null until start has loaded the table, and a
      // joinable thread proves that it has.
      if (!thread_.joinable() || !libs_->notify_init) return;
    }
    // The views may end with the caller's strings before the task runs, so the texts are copied.
    post([this, t = std::string(title), b = std::string(text), warning] {
      // Initialised on the first balloon; a failure is not remembered, so the next balloon tries
      // again.
      if (!notifyReady_) notifyReady_ = libs_->notify_init("VordaAgent") != 0;
      if (!notifyReady_) return;
      void* n = libs_->notify_notification_new(t.c_str(), b.c_str(), warning ? kIconWarning : kIconNormal);
      if (!n) return;
      libs_->notify_notification_set_urgency(n, warning ? kNotifyUrgencyCritical : kNotifyUrgencyNormal);
      GError* err = nullptr;
      // A notification daemon that is missing or refuses shows nothing; the agent goes on.
      (void)libs_->notify_notification_show(n, &err);
      if (err) libs_->g_error_free(err);
      libs_->g_object_unref(n);
    });
  }

 private:
  // The user data of a menu signal. GTK keeps the raw pointer, so a slot has to stay at its
  // address as long as the menu exists.
  struct MenuSlot {
    DesktopTray* self;
    MenuItem item;
  };

  // Runs fn on the GTK thread.
  void post(std::function<void()> fn) {
    // The C interface carries only a void pointer, so the function goes to the heap and the idle
    // callback takes ownership back and frees it after the call.
    auto* task = new std::function<void()>(std::move(fn));
    libs_->g_idle_add(
        [](void* p) -> int {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
          (*f)();
          return 0;  // run once
        },
        task);
  }

  static void onActivate(void* /*menuItem*/, void* data) {
    const auto* slot = static_cast<MenuSlot*>(data);
    std::function<void(MenuItem)> cb;
    {
      std::lock_guard lk(slot->self->mu_);
      // Copied under the lock but called outside it, so a handler may call setIcon or showBalloon,
      // which take mu_ themselves.
      cb = slot->self->onMenu_;
    }
    if (cb) cb(slot->item);
  }

  // The menu takes over the new item when it is appended, so the returned pointer is borrowed and
  // needs no release.
  void* menuItem(void* menu, const char* label, MenuSlot* slot) {
    void* item = libs_->gtk_menu_item_new_with_label(label);
    libs_->g_signal_connect_data(item, "activate", reinterpret_cast<GCallback>(&DesktopTray::onActivate), slot,
                                 nullptr, 0);
    libs_->gtk_menu_shell_append(menu, item);
    return item;
  }

  // GTK thread only. The strings are copied so that mu_ is not held during the library calls.
  void applyIcon() {
    std::string severity, tooltip;
    {
      std::lock_guard lk(mu_);
      severity = severity_;
      tooltip = tooltip_;
    }
    libs_->app_indicator_set_icon_full(indicator_, iconNameFor(severity), tooltip.c_str());
    libs_->app_indicator_set_title(indicator_, tooltip.c_str());
  }

  // Initialisation, widgets and main loop stay on this one thread, as GTK requires. Every early
  // return must set ready first, or start would wait forever.
  void run(std::promise<Status>& ready) {
    if (!libs_->gtk_init_check(nullptr, nullptr)) {
      ready.set_value(fail("GTK cannot open the display"));
      return;
    }
    indicator_ = libs_->app_indicator_new("vorda-agent", kIconNormal, kAppIndicatorCategoryApplicationStatus);
    if (!indicator_) {
      ready.set_value(fail("the indicator could not be created"));
      return;
    }
    // The icon names are looked up in this folder, so it is set before the icon becomes active.
    libs_->app_indicator_set_icon_theme_path(indicator_, icons_.c_str());
    menu_ = libs_->gtk_menu_new();
    void* open = menuItem(menu_, "Open VordaAgent", &slots_[0]);
    menuItem(menu_, "Scan All Buses", &slots_[1]);
    libs_->gtk_menu_shell_append(menu_, libs_->gtk_separator_menu_item_new());
    menuItem(menu_, "Stop & Exit VordaAgent", &slots_[2]);
    libs_->gtk_widget_show_all(menu_);
    libs_->app_indicator_set_menu(indicator_, menu_);
    // A middle click on the icon acts like the "Open VordaAgent" item.
    libs_->app_indicator_set_secondary_activate_target(indicator_, open);
    // Applied before the status turns active, so the icon first appears with whatever setIcon
    // stored before start.
    applyIcon();
    libs_->app_indicator_set_status(indicator_, kAppIndicatorStatusActive);
    ready.set_value({});
    libs_->gtk_main();
    // The indicator holds the menu; releasing the indicator releases the menu with it.
    libs_->g_object_unref(indicator_);
    indicator_ = nullptr;
    menu_ = nullptr;
  }

  const std::filesystem::path icons_;
  const DesktopLibs* libs_ = nullptr;
  // run picks these by index, so their order must match the labels there: 0 opens, 1 scans, 2
  // exits.
  MenuSlot slots_[3] = {{this, MenuItem::Open}, {this, MenuItem::ScanAll}, {this, MenuItem::Exit}};

  // GTK thread only.
  void* indicator_ = nullptr;
  void* menu_ = nullptr;
  bool notifyReady_ = false;

  std::mutex mu_;  // guards what follows
  std::function<void(MenuItem)> onMenu_;
  std::thread thread_;
  bool stopped_ = false;
  std::string severity_ = "normal";
  std::string tooltip_;
};

}  // namespace

// The match is exact and case-sensitive: "Critical", an empty text or any unknown word gives the
// normal icon.
const char* iconNameFor(std::string_view severity) {
  if (severity == "critical") return kIconCritical;
  if (severity == "warning") return kIconWarning;
  return kIconNormal;
}

// Loads nothing yet; whether the icon can be shown is known only from start.
std::shared_ptr<TrayBackend> makeDesktopTray(std::filesystem::path iconFolder) {
  return std::make_shared<DesktopTray>(std::move(iconFolder));
}

// True only if a StatusNotifier watcher on the session bus answers that a host is registered,
// meaning something is there to draw the icon. Each failure on the way counts as no.
bool desktopTrayAvailable() {
  // No display: GTK cannot start. No bus named and no per-user bus socket: GIO would try to
  // launch a bus of its own, which an agent must not do.
  if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) return false;
  if (!envSet("DBUS_SESSION_BUS_ADDRESS")) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // With XDG_RUNTIME_DIR at /run/user/1000 this looks for /run/user/1000/bus. The error_code
    // overload makes an unreadable path count as absent instead of throwing.
    if (!runtime || !*runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) return false;
  }
  const GioLibs* gio = gioLibs();
  if (!gio) return false;
  GError* err = nullptr;
  void* bus = gio->g_bus_get_sync(kBusTypeSession, nullptr, &err);
  if (err) gio->g_error_free(err);
  if (!bus) return false;
  err = nullptr;
  // A new GVariant has a floating reference that the call below takes over, so args is not
  // released here.
  void* args = gio->g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered");
  // Waits at most 1000 ms for the answer. Without a watcher the reply is null and err is set.
  void* reply = gio->g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                 "org.freedesktop.DBus.Properties", "Get", args, nullptr, 0, 1000,
                                                 nullptr, &err);
  if (err) gio->g_error_free(err);
  bool registered = false;
  if (reply) {
    void* inner = nullptr;
    // Properties.Get wraps the value in a variant, so it is unpacked twice. inner is a reference
    // of its own and is released separately from reply.
    gio->g_variant_get(reply, "(v)", &inner);
    if (inner) {
      registered = gio->g_variant_get_boolean(inner) != 0;
      gio->g_variant_unref(inner);
    }
    gio->g_variant_unref(reply);
  }
  gio->g_object_unref(bus);
  return registered;
}

// Never returns null: a choice.make that yields nothing also ends in HeadlessTray. Either function
// in choice, when set, replaces the built-in probe or factory. The backend is returned unstarted.
std::shared_ptr<TrayBackend> chooseTrayBackend(const TrayBackendChoice& choice) {
  const bool available = choice.available ? choice.available() : desktopTrayAvailable();
  if (available) {
    auto backend = choice.make ? choice.make() : makeDesktopTray(choice.iconFolder);
    if (backend) return backend;
  }
  return std::make_shared<HeadlessTray>();
}

}  // namespace vorda::tray
