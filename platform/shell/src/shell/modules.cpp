// The shell modules the pages call directly: the file-open dialog and X11 global shortcuts.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <nlohmann/json.hpp>

#include "shell/app_core.h"

namespace brindlecast_platform::shell::detail {
namespace {

// Case-insensitive glob for one extension: "mp4" -> "*.[mM][pP]4".
std::string extension_pattern(const std::string& ext) {
  std::string out = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += static_cast<char>(g_ascii_tolower(c));
      out += static_cast<char>(g_ascii_toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Bracketing a glob character makes it match itself: "a*" becomes "*.[aA][*]", so the star
      // stands for a star and not for any run of characters.
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Carries one open dialog from dialog_open to on_dialog_response, which frees it. `dialog` holds
// the reference that gtk_file_chooser_native_new returned, and the handler must drop it because
// GTK keeps no owning one for a native dialog.
struct DialogState {
  GtkFileChooserNative* dialog;
  Reply reply;
  bool multiple;
};

// Answers the page once the dialog closes. `multiple` decides the shape of the JSON, not the
// number of files chosen: the single file /a/b.mp4 gives ["/a/b.mp4"] when it is set and
// "/a/b.mp4" otherwise. An empty choice, or a response other than accept, gives null.
void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* state = static_cast<DialogState*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    nlohmann::json paths = nlohmann::json::array();
    for (GSList* l = files; l; l = l->next) {
      paths.push_back(static_cast<const char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    if (paths.empty())
      state->reply.null();
    else
      state->reply.json(state->multiple ? paths.dump() : paths[0].dump());
  } else {
    state->reply.null();
  }
  g_object_unref(state->dialog);
  delete state;
}

// Modifier combinations a grab must cover so that Caps Lock and Num Lock do not defeat it.
constexpr unsigned kLockCombos[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Caps Lock and Num Lock are left out: Ctrl with Caps Lock on arrives as state 6 and masks to 4,
// which equals plain ControlMask.
constexpr unsigned kRelevantMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Sees X events before GDK translates them and turns those of grabbed keys into messages on the
// shortcut's channel. `pressed` pairs them up: one Pressed, then one Released, however long the
// key is held.
GdkFilterReturn key_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = ev->xkey;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // Grabs are made on the root window, so their events name it as their window. Keys typed into
  // one of the application's own windows name that window and go on to GDK.
  if (key.window != DefaultRootWindow(display)) return GDK_FILTER_CONTINUE;
  for (auto& grab : core->grabs) {
    if (grab.keycode != key.keycode) continue;
    if (ev->type == KeyPress) {
      if ((key.state & kRelevantMods) != grab.accelerator.modifiers) continue;
      if (grab.pressed) return GDK_FILTER_REMOVE;  // key repeat
      grab.pressed = true;
      grab.handler.send_json(nlohmann::json{{"shortcut", grab.text}, {"state", "Pressed"}}.dump());
    } else {
      // Modifiers are not compared on release, since the user may let go of Ctrl before the key;
      // `pressed` tells which shortcut is ending.
      if (!grab.pressed) continue;
      grab.pressed = false;
      grab.handler.send_json(nlohmann::json{{"shortcut", grab.text}, {"state", "Released"}}.dump());
    }
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void AppCore::dialog_open(WindowRec* rec, const std::string& options_json, Reply reply) {
  // The last argument turns parse exceptions off: malformed text yields a discarded value, which
  // is not an object, so the defaults below apply.
  auto options = nlohmann::json::parse(options_json, nullptr, false);
  if (!options.is_object()) options = nlohmann::json::object();
  bool multiple = options.value("multiple", false);
  bool directory = options.value("directory", false);
  std::string title = options.contains("title") && options["title"].is_string()
                          ? options["title"].get<std::string>()
                          : std::string(directory ? "Open Folder" : "Open File");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), rec->window ? GTK_WINDOW(rec->window) : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name =
          f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
      gtk_file_filter_set_name(filter, name.c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string())
            gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
  }
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    std::string p = options["defaultPath"].get<std::string>();
    if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), p.c_str());
    else
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), p.c_str());
  } else {
    // Without a folder GTK may open on its Recent page, where a path typed into the location
    // entry leaves Open disabled; the home folder is where a user starts looking.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  }
  // The reply moves into the state because the answer comes after this function has returned:
  // showing the dialog does not wait for the user.
  auto* state = new DialogState{dialog, std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Result<void> AppCore::shortcut_register(const std::vector<std::string>& shortcuts,
                                        Channel handler) {
  GdkDisplay* gdisplay = gdk_display_get_default();
  if (!gdisplay || !GDK_IS_X11_DISPLAY(gdisplay))
    return Err("global shortcuts need an X11 display");
  Display* display = GDK_DISPLAY_XDISPLAY(gdisplay);
  Window root = DefaultRootWindow(display);
  if (!key_filter_installed) {
    Bool supported = False;
    // Without this, X sends a release and a press for each repeat of a held key, and key_filter
    // would clear `pressed` and report both every time.
    XkbSetDetectableAutoRepeat(display, True, &supported);
    gdk_window_add_filter(nullptr, key_filter, this);
    key_filter_installed = true;
  }
  for (const auto& text : shortcuts) {
    std::string error;
    auto acc = parse_accelerator(text, &error);
    if (!acc) return Err(error);
    // Parsed keys are compared, not texts, so two spellings of one shortcut collide. So does a
    // repeat within the same list, since each success joins `grabs` straight away.
    for (const auto& g : grabs)
      if (g.accelerator.keysym == acc->keysym && g.accelerator.modifiers == acc->modifiers)
        return Err("shortcut already registered: " + text);
    KeyCode keycode = XKeysymToKeycode(display, acc->keysym);
    if (keycode == 0) return Err("shortcut \"" + text + "\": the key is not on this keyboard");
    // Another client's grab shows up as an X error, which GDK would treat as fatal without the
    // trap. XSync makes the server answer before the trap is popped.
    gdk_x11_display_error_trap_push(gdisplay);
    for (unsigned extra : kLockCombos)
      XGrabKey(display, keycode, acc->modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdisplay) != 0) {
      gdk_x11_display_error_trap_push(gdisplay);
      // Some of the four combinations may have been granted before another failed, so all are
      // released, under a trap of their own.
      for (unsigned extra : kLockCombos) XUngrabKey(display, keycode, acc->modifiers | extra, root);
      XSync(display, False);
      gdk_x11_display_error_trap_pop_ignored(gdisplay);
      return Err("shortcut \"" + text + "\" is already taken by another application");
    }
    grabs.push_back(ShortcutGrab{text, *acc, keycode, handler, false});
  }
  return ok();
}

// GDK finds a filter by function and data together, so both must match the installation. Clearing
// the flag lets the next shortcut_register install it again.
void AppCore::remove_key_filter() {
  if (!key_filter_installed) return;
  gdk_window_remove_filter(nullptr, key_filter, this);
  key_filter_installed = false;
}

// Releases the same lock combinations per shortcut that registration grabbed. The key filter stays
// installed and passes every event on while `grabs` is empty.
void AppCore::shortcut_unregister_all() {
  if (grabs.empty()) return;
  GdkDisplay* gdisplay = gdk_display_get_default();
  if (gdisplay && GDK_IS_X11_DISPLAY(gdisplay)) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdisplay);
    Window root = DefaultRootWindow(display);
    gdk_x11_display_error_trap_push(gdisplay);
    for (const auto& g : grabs)
      for (unsigned extra : kLockCombos)
        XUngrabKey(display, g.keycode, g.accelerator.modifiers | extra, root);
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdisplay);
  }
  grabs.clear();
}

}  // namespace brindlecast_platform::shell::detail
