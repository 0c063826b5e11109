// The credential store against the real Secret Service of scripts/test-env
// (gnome-keyring with an unlocked "login" collection on a private session bus).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "account_fixture.h"
#include "auth/access_token.h"
#include "auth/account.h"
#include "core/trusted_roots.h"

namespace talvira {
namespace {

using testing::eventually;
using testing::run_task;

// The secret stored for the item, read with the desktop's own tool; nothing when absent.
std::optional<std::string> lookup_with_secret_tool() {
  // Tells a missing item from an empty secret: the first is nullopt, the second an empty string.
  std::string out;
  // The two attributes have to match those the app stores its item under, or the tool would look
  // past it.
  FILE* pipe = popen("secret-tool lookup service com.talvira.desktop username account 2>/dev/null", "r");
  if (!pipe) return std::nullopt;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Closing the pipe waits for the tool and yields its exit status, which is not zero when no item
  // matches.
  int status = pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

void store_with_secret_tool(const std::string& secret) {
  std::string command = "secret-tool store --label=test service com.talvira.desktop username account";
  // The secret goes in through standard input, so it needs no shell quoting.
  FILE* pipe = popen(command.c_str(), "w");
  ASSERT_TRUE(pipe);
  // Written without a newline at the end, so that a later lookup can be compared byte for byte.
  fwrite(secret.data(), 1, secret.size(), pipe);
  // Closing the pipe ends the tool's input and waits for it, so the item is stored when this
  // returns.
  ASSERT_EQ(pclose(pipe), 0);
}

// The result is ignored, because having nothing to clear is the usual case before a test.
void clear_with_secret_tool() { (void)std::system("secret-tool clear service com.talvira.desktop username account"); }

// A collection with a known password made the default one, so a test can lock it and
// unlock it again without a prompt (gnome-keyring's internal interface). The "login"
// collection is the default again afterwards.
class LockableDefaultCollection {
 public:
  LockableDefaultCollection() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A "plain" session passes secrets unencrypted, which lets master() hand over the password
    // bytes as they are.
    GVariant* opened =
        call("org.freedesktop.Secret.Service", "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
    const char* session = nullptr;
    GVariant* ignored = nullptr;
    g_variant_get(opened, "(v&o)", &ignored, &session);
    // "&o" only borrows the path from the reply, so it is copied before the reply is released. The
    // "v" value is a reference of its own and is released separately.
    session_ = session;
    g_variant_unref(ignored);
    g_variant_unref(opened);
    // The present default is remembered before the alias moves, for the destructor to put back.
    GVariant* old = call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
    const char* old_path = nullptr;
    g_variant_get(old, "(&o)", &old_path);
    previous_ = old_path;
    g_variant_unref(old);

    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("talvira-lockable"));
    // "@" inserts a finished value, here the secret struct from master(), while "a{sv}" takes the
    // builder and ends it.
    GVariant* made = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
                          g_variant_new("(a{sv}@(oayays))", &props, master()));
    const char* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    collection_ = path;
    g_variant_unref(made);
    // From here on, whatever is saved to the default collection lands in the one that can be
    // locked.
    g_variant_unref(
        call("org.freedesktop.Secret.Service", "SetAlias", g_variant_new("(so)", "default", collection_.c_str())));
  }
  ~LockableDefaultCollection() {
    // Comes first so that the collection is not left locked when a test returns early from a
    // failed assertion. The connection is released last, as both calls need it.
    unlock();
    g_variant_unref(
        call("org.freedesktop.Secret.Service", "SetAlias", g_variant_new("(so)", "default", previous_.c_str())));
    g_object_unref(bus_);
  }
  void lock() {
    const char* paths[] = {collection_.c_str(), nullptr};
    g_variant_unref(call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths)));
  }
  void unlock() {
    // Giving the password in the call is what avoids the prompt that an ordinary unlock would
    // raise.
    g_variant_unref(call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", collection_.c_str(), master())));
  }

 private:
  GVariant* master() {
    // A secret as the service's struct: session, parameters (none for a plain session), value and
    // content type. The value is two elements of one byte, "pw" without its closing zero. The
    // result is floating and the call that takes it consumes it, so each use builds a new one.
    return g_variant_new("(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "pw", 2, 1), "text/plain");
  }
  // Takes over the floating arguments and returns a reference the caller must release. A call that
  // gets no answer within 5000 milliseconds counts as an error.
  GVariant* call(const char* iface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets", iface,
                                                method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
      // Sinking the floating tuple gives the caller a full reference, so the result is released
      // the same way as a real reply.
      return g_variant_ref_sink(g_variant_new("()"));
    }
    return out;
  }

  GDBusConnection* bus_ = nullptr;
  // Object paths: the session that secrets are passed in, the collection that was the default
  // before, and the one made here.
  std::string session_, previous_, collection_;
};

class SecretStoreEnvTest : public testing::AccountFixture {
 protected:
  SecretStoreEnvTest() : AccountFixture(make_secret_service_store()) {}
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(std::getenv("TALVIRA_TEST_ENV"), nullptr) << "run inside scripts/test-env";
    clear_with_secret_tool();
  }
  void TearDown() override { clear_with_secret_tool(); }

  json start_up() {
    EXPECT_TRUE(h->setup());
    EXPECT_TRUE(eventually([&] { return !h->shell.events_named("account-state").empty(); }, std::chrono::seconds(30)));
    auto events = h->shell.events_named("account-state");
    // The first state is the one start-up itself reported. With no event, a null value is returned
    // instead of reading from an empty list.
    return events.empty() ? json() : events.front().payload;
  }
};

TEST_F(SecretStoreEnvTest, SavedSignInIsRestoredAtStartUpAndSignOutDeletesTheItem) {
  Credential c = minted();
  create_state();
  ASSERT_TRUE(run_task(*h, save_credential(app(), "talvira", c)));
  // Read back with another program, so this shows what is really in the keyring and not what the
  // app remembers.
  EXPECT_EQ(lookup_with_secret_tool(), *credential_json(c));

  // A second core, as after a restart, finds it.
  testing::Harness restarted({}, [&](AppConfig& config) {
    // The second core shares only the service and the keyring with the first, so a restored
    // sign-in can only have come from the stored item.
    config.api_base_url = service.base_url();
    config.secret_store = make_secret_service_store();
  });
  ASSERT_TRUE(restarted.setup());
  ASSERT_TRUE(
      eventually([&] { return !restarted.shell.events_named("account-state").empty(); }, std::chrono::seconds(30)));
  json account = restarted.shell.events_named("account-state").front().payload;
  EXPECT_EQ(account["connected"], true);
  EXPECT_EQ(account["error"], nullptr);
  EXPECT_EQ(account["quota"], script.quota);
  // The refresh on the way rotated the stored token.
  auto stored = parse_credential(lookup_with_secret_tool().value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->client_id, c.client_id);
  EXPECT_NE(stored->refresh_token, c.refresh_token);

  ASSERT_TRUE(restarted.invoke("sign_out"));
  EXPECT_EQ(lookup_with_secret_tool(), std::nullopt);
  // Signing out again with nothing stored succeeds.
  ASSERT_TRUE(restarted.invoke("sign_out"));
}

// The secret travels through the Secret Service's encrypted session: a monitor on the
// bus sees the write, never the token.
TEST_F(SecretStoreEnvTest, TheSecretNeverCrossesTheBusInTheClear) {
  create_state();
  std::filesystem::path log = h->config_home / "bus.log";
  // With exec the shell turns into the monitor, so the pid from fork is the monitor's own and the
  // signal below reaches it.
  std::string command = "exec dbus-monitor --session --binary > '" + log.string() + "' 2>/dev/null";
  pid_t monitor = fork();
  ASSERT_GE(monitor, 0);
  if (monitor == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only if the shell could not be run. _exit leaves without the exit handlers and
    // buffered output copied from the test process.
    _exit(127);
  }
  // The monitor is listening once it has written its own greeting.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log) && std::filesystem::file_size(log) > 0; }));
  // A long run of one letter makes a token of 48 characters that other traffic will not contain by
  // chance.
  Credential c{"client-visible", "refresh-" + std::string(40, 'Q')};
  ASSERT_TRUE(run_task(*h, save_credential(app(), "talvira", c)));
  // Shows that the secret really was stored. The monitor is still running, so this read is in the
  // log as well.
  ASSERT_EQ(lookup_with_secret_tool(), *credential_json(c));
  kill(monitor, SIGTERM);
  // Waiting for the monitor to end means that the log is no longer growing when it is read.
  waitpid(monitor, nullptr, 0);
  std::ifstream in(log, std::ios::binary);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without this, an empty log would pass the search below.
  EXPECT_GT(seen.size(), 1000u) << "the monitor saw the traffic";
  EXPECT_EQ(seen.find(c.refresh_token), std::string::npos);
}

TEST_F(SecretStoreEnvTest, AnInvalidStoredSecretAsksForANewSignInAndStaysUntouched) {
  // The JSON is well formed, but the refresh token is a number and not a string, so it is no valid
  // credential.
  store_with_secret_tool(R"({"client_id":"c","refresh_token":7})");
  json account = start_up();
  EXPECT_EQ(
      account.dump(),
      R"({"connected":false,"connecting":false,"error":"Please sign in to reconnect this computer.","quota":null})");
  EXPECT_EQ(lookup_with_secret_tool(), R"({"client_id":"c","refresh_token":7})");
  // The stored secret is turned down before anything is sent to the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SecretStoreEnvTest, ALockedCollectionRefusesWritesReadsAndDeletion) {
  // Has to exist before the first save, so that the item goes into the collection this test can
  // lock.
  LockableDefaultCollection collection;
  Credential c = minted();
  create_state();
  ASSERT_TRUE(run_task(*h, save_credential(app(), "talvira", c)));
  collection.lock();

  // A newly minted credential, different from the stored one, so the comparison after unlocking
  // would also notice a write that got through.
  Status refused = run_task(*h, save_credential(app(), "talvira", minted()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Could not save your sign-in. Unlock your system credential store; no credentials were written to disk.");

  // Starts while the collection is locked: the item exists but cannot be read, which gets a
  // different sentence from an invalid one.
  testing::Harness restarted({}, [&](AppConfig& config) {
    config.api_base_url = service.base_url();
    config.secret_store = make_secret_service_store();
  });
  ASSERT_TRUE(restarted.setup());
  ASSERT_TRUE(
      eventually([&] { return !restarted.shell.events_named("account-state").empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(restarted.shell.events_named("account-state").front().payload["error"],
            "Unlock your system credential store to restore your sign-in.");

  auto out = restarted.invoke("sign_out");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Could not remove the saved sign-in. Unlock your credential store and try again.");

  collection.unlock();
  EXPECT_EQ(lookup_with_secret_tool(), *credential_json(c)) << "the item survived the refused deletion";
  // The same core can sign out once the collection is open, so a refused deletion can be tried
  // again.
  ASSERT_TRUE(restarted.invoke("sign_out"));
  EXPECT_EQ(lookup_with_secret_tool(), std::nullopt);
}

}  // namespace
}  // namespace talvira
