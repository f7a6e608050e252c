// The shell's web-process extension. WebKit loads it into the web process of every view; it
// gives the app's own pages (main frame, app origin) one object, __BRINDLECAST_SHM__, that the
// shell's page-side script takes at document start:
//   open(callback)        asks the UI process for this page's shared ring; callback(info | null),
//                         info = {token, uploadSlots, replySlots, slotBytes}
//   put(slot, buffer)     copies an ArrayBuffer or typed array to the start of upload slot `slot`
//   reply(slot, length)   an ArrayBuffer with the first `length` bytes of reply slot `slot`
//   call(name, args, headers, callback)
//                         a command with JSON arguments (args and headers as JSON texts) sent
//                         as a user message; callback(kind, value) with its answer
// The ring is a sealed memfd the UI process created for this page. The page's buffers cannot
// point into it: JavaScriptCore keeps every ArrayBuffer's memory inside its Gigacage, and the
// web process forbids switching that off, so an external buffer over the mapping would abort
// the process. Each direction therefore costs one copy here, against three processes'
// copies and a fresh allocation per message on the plain request path.

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <atomic>
#include <cstring>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

struct Mapping {
  std::atomic<int> refs{1};
  void* base = nullptr;
  std::size_t size = 0;
  std::string token;
  std::uint64_t upload_slots = 0, reply_slots = 0, slot_bytes = 0;
  std::vector<JSCValue*> kept;  // per reply slot: its last reply buffer (a reference)
};

void mapping_unref(gpointer data) {
  auto* m = static_cast<Mapping*>(data);
  if (m->refs.fetch_sub(1) != 1) return;
  for (JSCValue* v : m->kept)
    if (v) g_object_unref(v);
  munmap(m->base, m->size);
  delete m;
}

WebKitWebExtension* g_extension = nullptr;
std::string g_origin;                       // the app origin, from the UI process
std::map<std::uint64_t, Mapping*> g_rings;  // by page id: the current page's ring

void drop_ring(std::uint64_t page_id) {
  auto it = g_rings.find(page_id);
  if (it == g_rings.end()) return;
  mapping_unref(it->second);
  g_rings.erase(it);
}

Mapping* ring_of(gpointer page_id) {
  auto it = g_rings.find(GPOINTER_TO_SIZE(page_id));
  return it == g_rings.end() ? nullptr : it->second;
}

// A new ArrayBuffer holding a copy of `n` bytes at `from` (null when none can be made).
JSCValue* new_buffer(JSCContext* ctx, const void* from, gsize n) {
  JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, n);
  if (!array) return jsc_value_new_null(ctx);
  void* data = jsc_value_typed_array_get_data(array, nullptr);
  if (n > 0 && data) std::memcpy(data, from, n);
  JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
  g_object_unref(array);
  return buffer;
}

// Copies a page buffer (ArrayBuffer or typed array) to the start of upload slot `slot`.
gboolean js_put(double slot, JSCValue* source, gpointer page_id) {
  Mapping* m = ring_of(page_id);
  if (!m || !(slot >= 0) || slot >= static_cast<double>(m->upload_slots)) return FALSE;
  gsize size = 0;
  const void* data = nullptr;
  // The data pointer is read last: another call into JavaScriptCore may move the elements.
  if (jsc_value_is_typed_array(source)) {
    size = jsc_value_typed_array_get_size(source);
    data = jsc_value_typed_array_get_data(source, nullptr);
  } else if (jsc_value_is_array_buffer(source)) {
    data = jsc_value_array_buffer_get_data(source, &size);
  } else {
    return FALSE;
  }
  if (size > m->slot_bytes || (size > 0 && !data)) return FALSE;
  if (size > 0)
    std::memcpy(
        static_cast<std::uint8_t*>(m->base) + static_cast<std::size_t>(slot) * m->slot_bytes, data,
        size);
  return TRUE;
}

// An ArrayBuffer with the first `length` bytes of reply slot `slot`. Each reply slot keeps its
// last buffer and fills it again when the next reply has the same length (a command's packets
// have one size): no allocation and no fresh pages per reply. The page's buffer is therefore
// valid until its next call of that command.
JSCValue* reply_view(Mapping* m, double slot, double length, JSCContext* ctx) {
  if (!m || !(slot >= 0) || slot >= static_cast<double>(m->reply_slots) || !(length >= 0) ||
      length > static_cast<double>(m->slot_bytes))
    return jsc_value_new_null(ctx);
  auto n = static_cast<gsize>(length);
  auto s = static_cast<std::size_t>(slot);
  const auto* from =
      static_cast<const std::uint8_t*>(m->base) + (m->upload_slots + s) * m->slot_bytes;
  if (m->kept.size() < m->reply_slots) m->kept.resize(m->reply_slots, nullptr);
  JSCValue*& kept = m->kept[s];
  if (kept) {
    gsize size = 0;
    void* data = jsc_value_array_buffer_get_data(kept, &size);
    if (data && size == n && n > 0) {
      std::memcpy(data, from, n);
      return JSC_VALUE(g_object_ref(kept));
    }
    g_object_unref(kept);  // another length, or the page detached it
    kept = nullptr;
  }
  JSCValue* buffer = new_buffer(ctx, from, n);
  if (!jsc_value_is_null(buffer)) kept = JSC_VALUE(g_object_ref(buffer));
  return buffer;
}

JSCValue* js_reply(double slot, double length, gpointer page_id) {
  return reply_view(ring_of(page_id), slot, length, jsc_context_get_current());
}

struct OpenCall {
  std::uint64_t page_id;
  JSCValue* callback;
};

void call_back(JSCValue* callback, JSCValue* arg) {
  JSCValue* r = jsc_value_function_call(callback, JSC_TYPE_VALUE, arg, G_TYPE_NONE);
  if (r) g_object_unref(r);
}

Mapping* map_reply(WebKitUserMessage* reply) {
  GVariant* params = webkit_user_message_get_parameters(reply);
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  if (!params || !fds || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sttt)"))) return nullptr;
  const char* token = nullptr;
  guint64 uploads = 0, replies = 0, slot = 0;
  g_variant_get(params, "(&sttt)", &token, &uploads, &replies, &slot);
  if (slot == 0 || uploads + replies == 0 || (uploads + replies) > SIZE_MAX / slot) return nullptr;
  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return nullptr;
  std::size_t size = (uploads + replies) * slot;
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (base == MAP_FAILED) return nullptr;
  auto* m = new Mapping;
  m->base = base;
  m->size = size;
  m->token = token;
  m->upload_slots = uploads;
  m->reply_slots = replies;
  m->slot_bytes = slot;
  return m;
}

void on_ring_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<OpenCall*>(data);
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  Mapping* m = reply ? map_reply(reply) : nullptr;
  if (reply) g_object_unref(reply);
  JSCContext* ctx = jsc_value_get_context(call->callback);
  JSCValue* arg;
  if (m) {
    drop_ring(call->page_id);
    g_rings[call->page_id] = m;
    arg = jsc_value_new_object(ctx, nullptr, nullptr);
    JSCValue* token = jsc_value_new_string(ctx, m->token.c_str());
    JSCValue* uploads = jsc_value_new_number(ctx, static_cast<double>(m->upload_slots));
    JSCValue* replies = jsc_value_new_number(ctx, static_cast<double>(m->reply_slots));
    JSCValue* slot = jsc_value_new_number(ctx, static_cast<double>(m->slot_bytes));
    jsc_value_object_set_property(arg, "token", token);
    jsc_value_object_set_property(arg, "uploadSlots", uploads);
    jsc_value_object_set_property(arg, "replySlots", replies);
    jsc_value_object_set_property(arg, "slotBytes", slot);
    g_object_unref(token);
    g_object_unref(uploads);
    g_object_unref(replies);
    g_object_unref(slot);
  } else {
    arg = jsc_value_new_null(ctx);
  }
  call_back(call->callback, arg);
  g_object_unref(arg);
  g_object_unref(call->callback);
  delete call;
}

void js_open(JSCValue* callback, gpointer page_id) {
  if (!jsc_value_is_function(callback)) return;
  WebKitWebPage* page =
      g_extension ? webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id)) : nullptr;
  if (!page) return;
  auto* call = new OpenCall{GPOINTER_TO_SIZE(page_id), JSC_VALUE(g_object_ref(callback))};
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("brindlecast.ring", nullptr),
                                       nullptr, on_ring_reply, call);
}

// A command with JSON arguments as a user message to the UI process: one message each way,
// against a resource load with its response, data and end messages on the request path.
// callback(kind, value): 0 the reply's JSON text ("" for nothing), 1 the failure text, 2 an
// ArrayBuffer with the reply's bytes, 3 a reply-slot buffer as reply() gives it (or null).
struct CallTask {
  std::uint64_t page_id;
  JSCValue* callback;
};

void on_call_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* task = static_cast<CallTask*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  JSCContext* ctx = jsc_value_get_context(task->callback);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  double kind = 1;
  JSCValue* value = nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(usttay)"))) {
    guint32 k = 0;
    const char* text = nullptr;
    guint64 slot = 0, length = 0;
    GVariant* bytes = nullptr;
    g_variant_get(params, "(u&stt@ay)", &k, &text, &slot, &length, &bytes);
    kind = k;
    if (k == 2) {
      gsize n = 0;
      const void* from = g_variant_get_fixed_array(bytes, &n, 1);
      value = new_buffer(ctx, from, n);
    } else if (k == 3) {
      auto it = g_rings.find(task->page_id);
      value = reply_view(it == g_rings.end() ? nullptr : it->second, static_cast<double>(slot),
                         static_cast<double>(length), ctx);
    } else {
      value = jsc_value_new_string(ctx, text);
    }
    g_variant_unref(bytes);
  } else {
    std::string text = std::string("ipc request failed: ") + (error ? error->message : "no answer");
    value = jsc_value_new_string(ctx, text.c_str());
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  JSCValue* r = jsc_value_function_call(task->callback, G_TYPE_DOUBLE, kind, JSC_TYPE_VALUE, value,
                                        G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(value);
  g_object_unref(task->callback);
  delete task;
}

void js_call(const char* name, const char* args, const char* headers, JSCValue* callback,
             gpointer page_id) {
  if (!jsc_value_is_function(callback) || !name || !args || !headers) return;
  WebKitWebPage* page =
      g_extension ? webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id)) : nullptr;
  if (!page) return;
  auto* task = new CallTask{GPOINTER_TO_SIZE(page_id), JSC_VALUE(g_object_ref(callback))};
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new("brindlecast.call", g_variant_new("(sss)", name, args, headers)),
      nullptr, on_call_reply, task);
}

bool own_page(const char* uri) {
  if (!uri || g_origin.empty()) return false;
  std::string u(uri);
  return u.size() > g_origin.size() && u.compare(0, g_origin.size(), g_origin) == 0 &&
         u[g_origin.size()] == '/';
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  std::uint64_t id = webkit_web_page_get_id(page);
  drop_ring(id);  // a new document: the old one's buffers keep their own references
  if (!own_page(webkit_frame_get_uri(frame))) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  gpointer key = GSIZE_TO_POINTER(id);
  JSCValue* shm = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* open = jsc_value_new_function(ctx, "open", G_CALLBACK(js_open), key, nullptr,
                                          G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* put = jsc_value_new_function(ctx, "put", G_CALLBACK(js_put), key, nullptr,
                                         G_TYPE_BOOLEAN, 2, G_TYPE_DOUBLE, JSC_TYPE_VALUE);
  JSCValue* reply = jsc_value_new_function(ctx, "reply", G_CALLBACK(js_reply), key, nullptr,
                                           JSC_TYPE_VALUE, 2, G_TYPE_DOUBLE, G_TYPE_DOUBLE);
  JSCValue* call =
      jsc_value_new_function(ctx, "call", G_CALLBACK(js_call), key, nullptr, G_TYPE_NONE, 4,
                             G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
  jsc_value_object_set_property(shm, "call", call);
  g_object_unref(call);
  jsc_value_object_set_property(shm, "open", open);
  jsc_value_object_set_property(shm, "put", put);
  jsc_value_object_set_property(shm, "reply", reply);
  jsc_context_set_value(ctx, "__BRINDLECAST_SHM__", shm);
  g_object_unref(open);
  g_object_unref(put);
  g_object_unref(reply);
  g_object_unref(shm);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  g_extension = extension;
  auto* v = const_cast<GVariant*>(data);
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
    g_origin = g_variant_get_string(v, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
