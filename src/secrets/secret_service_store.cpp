// The Secret Service adapter: the only file that includes libsecret.
#include <libsecret/secret.h>

#include <cstring>
#include <memory>

#include "secrets/secret_store.h"

#include "core/glib_ref.h"
#include "spine/identity.h"

namespace talvira {
namespace {

// service() compares the session's algorithm with this exact string, so a session that negotiated
// anything else counts as no store at all.
constexpr const char* kEncryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

const SecretSchema* schema() {
  // Static, so the returned pointer stays valid for the whole process. With DONT_MATCH_NAME, items
  // are matched by the service and username attributes alone, whatever schema name they were
  // stored under. The nullptr entry ends the attribute list.
  static const SecretSchema kSchema = {
      "com.talvira.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// Drops one reference on each item as well as freeing the nodes, so an item taken from an ItemList
// must not be used after the list is gone.
void free_item_list(GList* list) { g_list_free_full(list, g_object_unref); }

using ServicePtr = GObjectRef<SecretService>;
using ValuePtr = GOwned<SecretValue, secret_value_unref>;
using ItemList = GOwned<GList, free_item_list>;

// Shared by every call of the process; cancelled once, at quit.
GCancellable* quitting() {
  // Created by whichever call comes first and never reset: once cancelled, it also ends the calls
  // that start later.
  static GCancellable* cancellable = g_cancellable_new();
  return cancellable;
}
using ErrorPtr = GErrorRef;

// The table has no free functions and only borrows its keys and values, so the account string must
// outlive it. The casts only satisfy GLib's untyped pointers.
GHashTableRef item_attributes(const char* account) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(identity::kIdentifier));
  g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(account));
  return GHashTableRef(table);
}

// Holds nothing but the account. Each operation asks service() again, so one that failed as
// Unavailable can succeed later, when the store has come up.
class SecretServiceStore final : public SecretStore {
 public:
  // Keeps the pointer without copying the text: pass a literal or a constant that outlives the
  // store.
  explicit SecretServiceStore(const char* account) : account_(account) {}

  // Checks only that an encrypted session can be had. It does not search, so success says nothing
  // about whether the item exists.
  std::expected<void, Failure> open() override {
    if (!service()) return std::unexpected(Failure::Unavailable);
    return {};
  }

  std::expected<std::string, Failure> read() override {
    ServicePtr s = service();
    if (!s) return std::unexpected(Failure::Unavailable);
    GError* raw_error = nullptr;
    auto attributes = item_attributes(account_);
    // Unlocking may show the store's own prompt; a dismissed one leaves the item locked.
    ItemList items(secret_service_search_sync(
        s.get(), schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        quitting(), &raw_error));
    ErrorPtr error(raw_error);
    // Checked before the empty list: a failed search also returns null and would otherwise be
    // reported as Missing.
    if (error) return std::unexpected(Failure::Refused);
    if (!items) return std::unexpected(Failure::Missing);
    // When several items match, the first one is read; remove() goes through the whole list.
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) return std::unexpected(Failure::Refused);
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return std::unexpected(Failure::Refused);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Built from the length, so zero bytes inside a secret are kept; a null pointer gives an empty
    // string.
    return std::string(bytes ? bytes : "", bytes ? length : 0);
  }

  std::expected<void, Failure> write(const std::string& secret) override {
    ServicePtr s = service();
    if (!s) return std::unexpected(Failure::Unavailable);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    auto attributes = item_attributes(account_);
    GError* raw_error = nullptr;
    // An item with the same attributes is replaced, so repeated writes do not pile up duplicates.
    gboolean stored = secret_service_store_sync(s.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label(),
                                                value.get(), quitting(), &raw_error);
    ErrorPtr error(raw_error);
    if (!stored || error) return std::unexpected(Failure::Refused);
    return {};
  }

  std::expected<void, Failure> remove() override {
    ServicePtr s = service();
    if (!s) return std::unexpected(Failure::Unavailable);
    auto attributes = item_attributes(account_);
    GError* raw_error = nullptr;
    // Locked items are found too: a clear that skipped them would report success while
    // the sign-in stays in the store.
    ItemList items(secret_service_search_sync(s.get(), schema(), attributes.get(),
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              quitting(), &raw_error));
    ErrorPtr error(raw_error);
    if (error) return std::unexpected(Failure::Refused);
    if (!items) return std::unexpected(Failure::Missing);
    // Every match is deleted, duplicates included. The first locked item or failed deletion ends
    // the loop as Refused; items deleted before it stay deleted, and another call finds only the
    // rest.
    for (GList* l = items.get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) return std::unexpected(Failure::Refused);
      GError* raw_delete = nullptr;
      gboolean deleted = secret_item_delete_sync(item, quitting(), &raw_delete);
      ErrorPtr delete_error(raw_delete);
      if (!deleted || delete_error) return std::unexpected(Failure::Refused);
    }
    return {};
  }

 private:
  // The readable name stored with the item. Searches use the attributes, so changing a text here
  // does not lose existing items. An account without a case of its own gets the sign-in label.
  const char* label() const {
    if (std::strcmp(account_, kRemoteDesktopTokenAccount) == 0) return "Talvira Desktop typing permission";
    if (std::strcmp(account_, kServerKeyAccount) == 0) return "Talvira Desktop transcription server API key";
    if (std::strcmp(account_, kTidyKeyAccount) == 0) return "Talvira Desktop language model key";
    return "Talvira Desktop sign-in";
  }

  const char* account_;

  // The shared libsecret service with an open session; nothing when the store cannot be
  // reached or would only talk in the clear.
  static ServicePtr service() {
    GError* raw_error = nullptr;
    // OPEN_SESSION makes the call negotiate the session before it returns; the algorithm read
    // below is not known until then.
    ServicePtr s(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, quitting(), &raw_error));
    ErrorPtr error(raw_error);
    if (error || !s) return nullptr;
    const gchar* algorithm = secret_service_get_session_algorithms(s.get());
    if (!algorithm || std::strcmp(algorithm, kEncryptedAlgorithm) != 0) return nullptr;
    return s;
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store(const char* account) {
  return std::make_shared<SecretServiceStore>(account);
}

// Creates the cancellable if no call has yet, so calls made afterwards still start out cancelled.
void cancel_secret_store_calls() { g_cancellable_cancel(quitting()); }

}  // namespace talvira
