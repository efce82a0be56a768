#include "keyring/secret_keyring.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/c_string.h"
#include "keyring/bounded_call.h"

namespace qf {

namespace {

constexpr const char* kKeyringClosed = "Anahtarlık açık değil";
constexpr const char* kKeyringSilent = "Anahtarlık yanıt vermiyor";

const SecretSchema* toolboxSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.quillfen.Toolbox";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// GLib's own road to the session bus, without the one that starts a bus of
// its own for a display (autolaunch): an address in the environment, or the
// bus socket of the user's runtime folder.
bool sessionBusThere() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  struct stat st {};
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The attributes of one item, or of every item of a server when username is
// empty; the texts stay owned by the caller.
GHashTable* attributesOf(const std::string& server, const std::string& username) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("server"), const_cast<char*>(server.c_str()));
  if (!username.empty()) g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>(username.c_str()));
  return attrs;
}

std::string takeMessage(GError* err, const char* fallback) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : fallback;
  g_clear_error(&err);
  return text;
}

// Whether the default keyring can take and give passwords without asking the
// user: it has to exist and be open. Storing into a missing one would ask the
// desktop to create it, and a locked one to unlock it.
KeyringState lookAtService(GCancellable* cancel) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &err);
  if (service == nullptr) {
    g_clear_error(&err);
    return {false, kKeyringMissing};
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &err);
  g_object_unref(service);
  if (collection == nullptr) {
    const bool failed = err != nullptr;
    g_clear_error(&err);
    return {false, failed ? kKeyringMissing : kKeyringClosed};
  }
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return {false, kKeyringClosed};
  return {true, ""};
}

// What one bounded call leaves: the state it saw, its failure, and for a
// look-up the login it found.
struct Outcome {
  KeyringState seen;
  Error err;
  std::optional<SavedLogin> login;
};

// The calls on an open keyring: each fills in the outcome's failure, or
// what it found.
void storeItem(GCancellable* cancel, Outcome& out, const std::string& server, const std::string& username,
               const std::string& password) {
  const std::string label = "Quillfen Toolbox (" + username + "@" + server + ")";
  GHashTable* attrs = attributesOf(server, username);
  GError* err = nullptr;
  const gboolean stored = secret_password_storev_sync(toolboxSchema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                      password.c_str(), cancel, &err);
  g_hash_table_unref(attrs);
  if (!stored) out.err = Error(takeMessage(err, "kaydedilemedi"));
}

void clearItems(GCancellable* cancel, Outcome& out, const std::string& server, const std::string& username) {
  GHashTable* attrs = attributesOf(server, username);
  GError* err = nullptr;
  // False without an error only says that nothing was kept.
  (void)secret_password_clearv_sync(toolboxSchema(), attrs, cancel, &err);
  g_hash_table_unref(attrs);
  if (err != nullptr) out.err = Error(takeMessage(err, "silinemedi"));
}

// A password as the keyring holds it; empty when it is not one we could
// send (none, or a NUL inside that the login would cut it at).
std::string secretOf(SecretRetrievable* item, GCancellable* cancel) {
  GError* err = nullptr;
  SecretValue* value = secret_retrievable_retrieve_secret_sync(item, cancel, &err);
  g_clear_error(&err);
  if (value == nullptr) return "";
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string out = bytes != nullptr ? std::string(bytes, length) : std::string();
  secret_value_unref(value);
  if (holdsNul(out)) out.clear();
  return out;
}

void findItem(GCancellable* cancel, Outcome& out, const std::string& server, const std::string& username) {
  GHashTable* attrs = attributesOf(server, username);
  GError* err = nullptr;
  GList* items = secret_password_searchv_sync(toolboxSchema(), attrs, SECRET_SEARCH_ALL, cancel, &err);
  g_hash_table_unref(attrs);
  if (err != nullptr) {
    out.err = Error(takeMessage(err, "aranamadı"));
    return;
  }
  // Several users of one server: the one kept last is the one to resume.
  guint64 newest = 0;
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = static_cast<SecretRetrievable*>(it->data);
    GHashTable* itemAttrs = secret_retrievable_get_attributes(item);
    const char* user =
        itemAttrs != nullptr ? static_cast<const char*>(g_hash_table_lookup(itemAttrs, "user")) : nullptr;
    std::string name = user != nullptr ? user : "";
    if (itemAttrs != nullptr) g_hash_table_unref(itemAttrs);
    const guint64 modified = secret_retrievable_get_modified(item);
    if (name.empty() || (out.login && modified < newest)) continue;
    std::string password = secretOf(item, cancel);
    if (password.empty()) continue;
    out.login = SavedLogin{std::move(name), std::move(password)};
    newest = modified;
  }
  g_list_free_full(items, g_object_unref);
}

using KeyringWork = std::function<void(GCancellable*, Outcome&)>;

// Runs one call on the service within the limit: a look at the service
// first, then the work (if any) only on an open keyring. A service that does
// not answer in time counts as not usable until a later call finds it again.
Outcome boundedCall(bool busThere, std::chrono::milliseconds limit, KeyringWork work) {
  if (!busThere) return Outcome{{false, kKeyringMissing}, Error(kKeyringMissing), {}};
  std::optional<Outcome> done = runBounded<Outcome>(limit, [work = std::move(work)](GCancellable* cancel) {
    Outcome out{lookAtService(cancel), {}, {}};
    if (!out.seen.usable)
      out.err = Error(out.seen.reason);
    else if (work)
      work(cancel, out);
    return out;
  });
  if (!done) return Outcome{{false, kKeyringSilent}, Error(kKeyringSilent), {}};
  return std::move(*done);
}

}  // namespace

SecretKeyring::SecretKeyring(std::chrono::milliseconds callLimit)
    : callLimit_(callLimit), busThere_(sessionBusThere()), state_{false, kKeyringMissing} {}

KeyringState SecretKeyring::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

// Every call looks at the service again, so a keyring unlocked or locked
// since shows in the page's box from then on.
void SecretKeyring::remember(const KeyringState& seen) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = seen;
}

void SecretKeyring::refresh() { remember(boundedCall(busThere_, callLimit_, nullptr).seen); }

Error SecretKeyring::store(const std::string& server, const std::string& username, const std::string& password) {
  if (server.empty() || username.empty() || password.empty() || holdsNul(server) || holdsNul(username) ||
      holdsNul(password))
    return Error("geçersiz giriş bilgisi");
  Outcome out = boundedCall(busThere_, callLimit_, [server, username, password](GCancellable* c, Outcome& result) {
    storeItem(c, result, server, username, password);
  });
  remember(out.seen);
  return out.err;
}

Error SecretKeyring::forget(const std::string& server, const std::string& username) {
  if (server.empty() || username.empty() || holdsNul(server) || holdsNul(username))
    return Error("geçersiz giriş bilgisi");
  Outcome out = boundedCall(busThere_, callLimit_, [server, username](GCancellable* c, Outcome& result) {
    clearItems(c, result, server, username);
  });
  remember(out.seen);
  return out.err;
}

std::optional<SavedLogin> SecretKeyring::find(const std::string& server, const std::string& username) {
  if (server.empty() || holdsNul(server) || holdsNul(username)) return std::nullopt;
  Outcome out = boundedCall(busThere_, callLimit_, [server, username](GCancellable* c, Outcome& result) {
    findItem(c, result, server, username);
  });
  remember(out.seen);
  return std::move(out.login);
}

}  // namespace qf
