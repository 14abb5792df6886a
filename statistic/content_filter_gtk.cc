// SPDX-License-Identifier: Apache-2.0
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include "content_filter.h"

namespace {

struct Compilation {
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;
};

void OnSaved(GObject* store, GAsyncResult* result, gpointer data) {
  auto* compilation = static_cast<Compilation*>(data);
  compilation->filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, nullptr);
  compilation->done = true;
}

// The store's folder holds only what WebKit wrote there (no subfolders).
void RemoveFolder(const char* folder) {
  if (GDir* dir = g_dir_open(folder, 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      gchar* path = g_build_filename(folder, name, nullptr);
      g_unlink(path);
      g_free(path);
    }
    g_dir_close(dir);
  }
  g_rmdir(folder);
}

}  // namespace

WebKitUserContentFilter* CompileContentFilter(const std::string& rules_json) {
  // A folder of our own (mode 0700, a fresh name): a shared or guessable one would let
  // another user put a compiled filter of their choosing in its place.
  gchar* folder = g_dir_make_tmp("PelmoStatistic-XXXXXX", nullptr);
  if (folder == nullptr) return nullptr;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  GBytes* source = g_bytes_new(rules_json.data(), rules_json.size());
  Compilation compilation;
  webkit_user_content_filter_store_save(store, "counting-page", source, nullptr, OnSaved,
                                        &compilation);
  while (!compilation.done) g_main_context_iteration(nullptr, TRUE);
  g_bytes_unref(source);
  g_object_unref(store);
  // The compiled filter is in memory now; its file is not read again.
  RemoveFolder(folder);
  g_free(folder);
  return compilation.filter;
}
