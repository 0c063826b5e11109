// Typing on Wayland against the stand-in RemoteDesktop portal on the private session bus
// of scripts/test-env: consent, the restore token, and the ways a session ends or refuses.
// The keymap is a stand-in too; the real desktop is exercised by the end-to-end test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "output/delivery.h"
#include "output/remote_desktop.h"
#include "output/wayland_typing.h"
#include "permissions/permissions.h"
#include "secrets/secret_store.h"
#include "spine/presentation.h"
#include "support/fake_remote_desktop.h"
#include "support/fake_shell.h"
#include "support/memory_secret_store.h"

namespace talvira {
namespace {

using testing::eventually;
using testing::FakeRemoteDesktop;
using testing::Harness;
using testing::MemorySecretStore;

// These keysyms use the same numbering that keymap_without returns, so the expected key lists can
// mix them with plain characters such as 'H'.
constexpr std::uint32_t kReturn = 0xff0d;
constexpr std::uint32_t kShift = 0xffe1;

// A keymap with every character except those in `missing`.
KeymapLookup keymap_without(std::u32string missing) {
  // The lambda holds its own copy of the missing characters, since the lookup is called long after
  // keymap_without has returned. The first missing character ends it with nullopt and discards the
  // keysyms gathered so far, so a caller gets keysyms for the whole text or none.
  return [missing](App&, const std::u32string& text) -> std::optional<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> keysyms;
    for (char32_t ch : text) {
      if (missing.find(ch) != std::u32string::npos) return std::nullopt;
      // A code point below 0x100 is its own keysym, and a higher one gets 0x01000000 added as a
      // flag bit. So "ä" stays 0xe4 and "π", U+03C0, becomes 0x010003c0. A line feed is pressed as
      // Return.
      keysyms.push_back(ch == U'\n' ? kReturn : ch < 0x100 ? ch : 0x01000000u | ch);
    }
    return keysyms;
  };
}

std::vector<std::pair<std::uint32_t, bool>> clicks(std::vector<std::uint32_t> keysyms) {
  std::vector<std::pair<std::uint32_t, bool>> out;
  for (std::uint32_t k : keysyms) {
    out.emplace_back(k, true);
    out.emplace_back(k, false);
  }
  return out;
}

// Runs each test with the session type set to wayland. The environment belongs to the whole
// process, so TearDown puts the former value back for tests that follow.
class WaylandTypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv runs, because the pointer from getenv may
    // not survive a change to the variable.
    if (const char* type = std::getenv("XDG_SESSION_TYPE")) session_type_ = type;
    setenv("XDG_SESSION_TYPE", "wayland", 1);
  }
  void TearDown() override {
    if (session_type_) setenv("XDG_SESSION_TYPE", session_type_->c_str(), 1);
    else unsetenv("XDG_SESSION_TYPE");
  }

  // A started core whose Wayland typing uses `store` and a keymap lacking `missing`.
  static std::unique_ptr<Harness> start(std::shared_ptr<MemorySecretStore> store, std::u32string missing = U"€") {
    // EXPECT_TRUE stands here because the ASSERT macros return without a value and cannot be used
    // in a function that returns one. The store is shared, so a test can inspect it afterwards or
    // hand it to a second harness as if the application had restarted.
    auto h = std::make_unique<Harness>();
    EXPECT_TRUE(h->setup());
    install_wayland_typing(h->app, WaylandTypingDevices{std::move(store), keymap_without(std::move(missing))});
    return h;
  }

  // Reading the permissions is not purely passive: with a restore token stored, the first look
  // also sets off the reconnect in the background.
  static std::string insertion(Harness& h) { return build_permissions(h.app)["insertion"].get<std::string>(); }

  // Polls, since a session's end or a reconnect reaches the application some time after the call
  // that caused it. The failure text reads the state afresh, so it shows the value after the wait
  // ran out.
  static void expect_insertion(Harness& h, const std::string& state) {
    EXPECT_TRUE(eventually([&] { return insertion(h) == state; })) << "expected " << state << ", have " << insertion(h);
  }

  static std::vector<json> calls_named(FakeRemoteDesktop& portal, const std::string& method) {
    return portal.calls_named(method);
  }

  // Stays empty when the variable was not set at all, which tells TearDown to unset it instead of
  // restoring a value.
  std::optional<std::string> session_type_;
};

TEST_F(WaylandTypingTest, ConsentThenTypingPressesAndReleasesEachKeysymInOrder) {
  FakeRemoteDesktop portal;
  auto store = std::make_shared<MemorySecretStore>();
  auto h = start(store);
  expect_insertion(*h, "not_granted");
  // Before consent the text itself is fine, so the result must name the missing session and not
  // the characters.
  EXPECT_EQ(type_on_wayland(h->app, "abc"), WaylandTyped::NoSession);

  auto answer = h->invoke("request_insertion_permission");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["insertion"], "granted");
  EXPECT_EQ(h->shell.events_named("permission-state").back().payload["insertion"], "granted");

  auto selected = calls_named(portal, "SelectDevices");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]["options"]["types"], 1) << "keyboard only";
  EXPECT_EQ(selected[0]["options"]["persist_mode"], 2);
  EXPECT_EQ(store->stored(), "token-1") << "the restore token is kept in the credential store";

  EXPECT_EQ(type_on_wayland(h->app, "Hi ä\nπ"), WaylandTyped::Typed);
  // The session's first run starts with a Shift tap that makes the desktop's keyboard.
  EXPECT_EQ(portal.keys(), clicks({kShift, 'H', 'i', ' ', 0xe4, kReturn, 0x010003c0}));
  EXPECT_EQ(type_on_wayland(h->app, "!"), WaylandTyped::Typed);
  EXPECT_EQ(portal.keys().back(), std::make_pair(std::uint32_t{'!'}, false));
  // Six characters and the Shift tap make seven clicks, or 14 events; "!" adds two for 16. A
  // second Shift tap would have made it 18.
  EXPECT_EQ(portal.keys().size(), 16u) << "only the first run taps Shift";
}

TEST_F(WaylandTypingTest, NothingIsTypedWhenOneCharacterCannotBe) {
  FakeRemoteDesktop portal;
  auto h = start(std::make_shared<MemorySecretStore>());
  // Consent comes first so that the results below are due to the text and not to a missing
  // session.
  ASSERT_TRUE(h->invoke("request_insertion_permission"));
  // A keymap without "€" would make the desktop drop it silently; a control character
  // would act on the target.
  EXPECT_EQ(type_on_wayland(h->app, "costs 5 €"), WaylandTyped::Unmappable);
  EXPECT_EQ(type_on_wayland(h->app, "bell\x07"), WaylandTyped::Refused);
  // The byte 0xff never occurs in valid UTF-8, so this text cannot be decoded into characters.
  EXPECT_EQ(type_on_wayland(h->app, "bad \xff byte"), WaylandTyped::Refused);
  // Even "costs 5 ", which the keymap covers, was not sent, and neither was the Shift tap: the
  // whole text is checked before the first key goes out.
  EXPECT_TRUE(portal.keys().empty());
}

TEST_F(WaylandTypingTest, DeclinedOrKeyboardlessConsentLeavesTypingNotGranted) {
  for (const char* mode : {"decline", "no_keyboard"}) {
    SCOPED_TRACE(mode);
    FakeRemoteDesktop portal;
    portal.configure({{"start", mode}});
    auto store = std::make_shared<MemorySecretStore>();
    auto h = start(store);
    auto answer = h->invoke("request_insertion_permission");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Typing into other apps was not allowed. Use clipboard mode, or try again.");
    expect_insertion(*h, "not_granted");
    EXPECT_FALSE(store->stored());
    // The error can reach the caller before the portal has handled the close, hence the wait.
    EXPECT_TRUE(eventually([&] { return portal.sessions().empty(); })) << "the unallowed session is closed";
  }
}

TEST_F(WaylandTypingTest, WithoutAKeyboardDeviceTypingStaysManual) {
  FakeRemoteDesktop portal;
  portal.configure({{"device_types", 2}});  // pointer only
  auto h = start(std::make_shared<MemorySecretStore>());
  auto answer = h->invoke("request_insertion_permission");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Your desktop does not offer typing into other apps. Use clipboard mode instead.");
  // The state is "manual" and not "not_granted": asking again could not help on a desktop that
  // offers no keyboard.
  EXPECT_EQ(insertion(*h), "manual");
  // The offered device types are checked before a session is created, so the user never sees a
  // dialog that could not lead to typing.
  EXPECT_TRUE(calls_named(portal, "CreateSession").empty());
}

TEST_F(WaylandTypingTest, RestoreTokenReconnectsAtTheNextStartWithoutTheDialog) {
  FakeRemoteDesktop portal;
  auto store = std::make_shared<MemorySecretStore>();
  {
    // The inner scope destroys the first harness before the second starts, like an application
    // that has quit. The store and the portal outlive it, so the token and the recorded calls
    // carry over.
    auto first = start(store);
    ASSERT_TRUE(first->invoke("request_insertion_permission"));
  }
  ASSERT_EQ(store->stored(), "token-1");
  auto second = start(store);
  insertion(*second);  // the first look starts the background reconnect
  expect_insertion(*second, "granted");
  auto started = calls_named(portal, "Start");
  // The portal's record spans both harnesses: index 0 is the first consent and index 1 the
  // reconnect.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]["dialog"], false) << "the user is asked once, not at every start";
  EXPECT_EQ(calls_named(portal, "SelectDevices")[1]["options"]["restore_token"], "token-1");
  // The next token is stored by the reconnect, which may still be finishing.
  EXPECT_TRUE(eventually([&] { return store->stored() == "token-2"; })) << "each restore hands out the next token";
}

TEST_F(WaylandTypingTest, StaleTokenFallsBackToAskingAndOldPortalsGetNoPersistence) {
  {
    FakeRemoteDesktop portal;
    auto store = std::make_shared<MemorySecretStore>();
    store->secret = "revoked";
    auto h = start(store);
    ASSERT_TRUE(h->invoke("request_insertion_permission"));
    auto started = calls_named(portal, "Start");
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back()["dialog"], true);
    // The token of the new grant replaces the one the desktop no longer accepts.
    EXPECT_EQ(store->stored(), "token-1");
  }
  {
    FakeRemoteDesktop portal;
    portal.configure({{"version", 1}});
    auto store = std::make_shared<MemorySecretStore>();
    auto h = start(store);
    // Consent still works with this older portal version; it just lasts no longer than the
    // session, as no token is asked for or kept.
    ASSERT_TRUE(h->invoke("request_insertion_permission"));
    json options = calls_named(portal, "SelectDevices").at(0)["options"];
    EXPECT_FALSE(options.contains("persist_mode"));
    EXPECT_FALSE(options.contains("restore_token"));
    EXPECT_FALSE(store->stored());
  }
}

// Every result the user dictated on Wayland with typing wanted ends typed, on the
// clipboard, or shown in the overlay's copy view; never none. Typing goes through the
// stand-in portal; what is shown is what publishing the success does to the overlay.
TEST_F(WaylandTypingTest, AResultNotTypedInFullIsShownInTheOverlayInEveryMode) {
  enum class Outcome { Typed, Unmappable, Refused, NoSession, OwnWindowFocused, ArrivedLate };
  struct Row {
    const char* name;
    Outcome outcome;
    const char* message;  // the delivery's
  };
  const Row rows[] = {
      {"typed", Outcome::Typed, "ready"},
      {"a character the keymap lacks", Outcome::Unmappable, "clipboard_required"},
      {"the desktop refuses the keys", Outcome::Refused, "insertion_failed"},
      {"no allowed session", Outcome::NoSession, "clipboard_required"},
      {"our own window has the keyboard", Outcome::OwnWindowFocused, "clipboard_required"},
      {"more than 3 s after the stop", Outcome::ArrivedLate, "late_result"},
  };
  // Both output modes go through the same rows, because a copy on the clipboard does not replace
  // the overlay's copy view when typing fails.
  for (const char* output : {"insert", "both"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(output) + ", " + row.name);
      FakeRemoteDesktop portal;
      // Each row gets its own portal and harness, so keys, clipboard and overlay hold nothing from
      // the row before.
      auto h = start(std::make_shared<MemorySecretStore>());
      h->app.state().settings.with([&](Settings& s) { s.output = output; });
      if (row.outcome != Outcome::NoSession) {
        ASSERT_TRUE(h->invoke("request_insertion_permission"));
      }
      // Set after consent, so the grant succeeds and the very first key event is refused.
      if (row.outcome == Outcome::Refused) portal.configure({{"refuse_after", 0}});
      if (row.outcome == Outcome::OwnWindowFocused)
        h->shell.with_window("main", [](testing::FakeWindow& w) { w.focused = true; });
      const std::string text = row.outcome == Outcome::Unmappable ? "costs 5 €" : "see you at noon";
      FocusTarget target;
      target.recording_stopped_at = std::chrono::steady_clock::now();
      // Four seconds back puts the stop beyond the three-second limit without the test having to
      // wait.
      if (row.outcome == Outcome::ArrivedLate) *target.recording_stopped_at -= std::chrono::seconds(4);

      const json delivery = deliver_text(h->app, text, output, target);
      const json state{
          {"phase", "success"}, {"id", "r1"}, {"text", text}, {"delivery", delivery}, {"billed_seconds", 1}};
      // Publishing runs on the main thread, and the queue is drained before the snapshot so that
      // the overlay's window changes have taken effect.
      h->shell.run_on_main([&] { publish_dictation_state(h->app, state); });
      h->shell.drain_main();

      const bool typed = !portal.keys().empty();
      const bool copied = h->shell.clipboard_text() == text;
      const testing::FakeWindow overlay = h->shell.windows_snapshot().at("overlay");
      // Visibility alone is not enough, as the overlay could be showing something else; the state
      // must also be waiting for a manual copy.
      const bool shown = overlay.visible && is_waiting_for_manual_copy(h->app.state().dictation.get());
      const bool should_type = row.outcome == Outcome::Typed;
      EXPECT_EQ(delivery["message"], row.message);
      EXPECT_EQ(delivery["inserted"], should_type);
      EXPECT_EQ(typed, should_type);
      // The copy depends on the output mode alone: "both" fills the clipboard even when the text
      // was typed, and "insert" leaves it alone even when typing failed.
      EXPECT_EQ(copied, std::string_view(output) == "both");
      EXPECT_EQ(shown, !should_type) << "overlay visible " << overlay.visible;
      if (shown) {
        EXPECT_EQ(overlay.height, 256u) << "the copy view's size";
      }
      EXPECT_TRUE(typed || copied || shown);
    }
  }
}

// The stored restore token after the user asks once, by what the desktop did with it. A
// token is valid for one restore; a decline or an allowed session without a new token
// leaves nothing stored, so the next login opens no dialog nobody asked for.
TEST_F(WaylandTypingTest, OneDialogPerRequestAndTheStoredTokenFollowsTheDesktop) {
  struct Case {
    const char* name;
    const char* stored;  // before the request; "" for the token a first grant handed out
    json desktop;        // the stand-in's configuration for the request
    bool allowed;
    bool dialog;
    std::optional<std::string> stored_after;
  };
  const Case cases[] = {
      {"stale token, the user declines", "revoked", {{"start", "decline"}}, false, true, std::nullopt},
      {"valid token, the portal fails", "", {{"start", "fail"}}, false, true, "token-1"},
      {"valid token, no new token", "", {{"tokens", false}}, true, false, std::nullopt},
      {"valid token, a new token", "", json::object(), true, false, "token-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRemoteDesktop portal;
    auto store = std::make_shared<MemorySecretStore>();
    if (*c.stored) {
      store->secret = c.stored;
    } else {
      // Earns a real "token-1" through a grant. This harness is gone at the end of the block, so
      // the request below comes from a fresh start with just the stored token.
      auto first = start(store);
      ASSERT_TRUE(first->invoke("request_insertion_permission"));
      ASSERT_EQ(store->stored(), "token-1");
    }
    portal.configure(c.desktop);
    // The grant above has already recorded a Start, so the count begins at 1 in the rows that used
    // it and at 0 in the "revoked" row.
    const std::size_t starts_before = calls_named(portal, "Start").size();

    auto h = start(store);
    auto answer = h->invoke("request_insertion_permission");
    EXPECT_EQ(answer.has_value(), c.allowed) << (answer ? answer->dump() : answer.error());
    if (!c.allowed) {
      EXPECT_EQ(answer.error(), "Typing into other apps was not allowed. Use clipboard mode, or try again.");
    }
    auto started = calls_named(portal, "Start");
    ASSERT_GT(started.size(), starts_before);
    EXPECT_EQ(started.size(), starts_before + 1) << "one request, one Start";
    EXPECT_EQ(started.back()["dialog"], c.dialog);
    // The stored token is offered in each case, even a stale one, since the application learns
    // what it is worth from the desktop's answer.
    EXPECT_EQ(calls_named(portal, "SelectDevices").back()["options"]["restore_token"],
              *c.stored ? c.stored : "token-1");
    // A failed portal call leaves "token-1" in place, while a decline clears the store. A restore
    // without a successor clears it too, because the token has been used up.
    EXPECT_EQ(store->stored(), c.stored_after);
    expect_insertion(*h, c.allowed ? "granted" : "not_granted");
  }
}

TEST_F(WaylandTypingTest, SessionEndsWhileTyping) {
  // "close_after": the desktop closes the session after the sixth key event;
  // "refuse_after": it refuses every call after the sixth (the Shift tap is the first two).
  for (const char* how : {"close_after", "refuse_after"}) {
    SCOPED_TRACE(how);
    FakeRemoteDesktop portal;
    auto h = start(std::make_shared<MemorySecretStore>());
    ASSERT_TRUE(h->invoke("request_insertion_permission"));
    portal.configure({{how, 6}});
    EXPECT_EQ(type_on_wayland(h->app, "abcdef"), WaylandTyped::Refused);
    // Six events are the clicks of Shift, "a" and "b", so the press of "c" is the first to fail.
    // The run stops there and reports Refused, although part of the text has arrived.
    EXPECT_EQ(portal.keys(), clicks({kShift, 'a', 'b'}));
    if (std::string_view(how) == "close_after") expect_insertion(*h, "not_granted");
  }
}

TEST_F(WaylandTypingTest, ClosedFromAnotherSenderIsIgnoredAndFromThePortalEndsTheSession) {
  FakeRemoteDesktop portal;
  auto h = start(std::make_shared<MemorySecretStore>());
  ASSERT_TRUE(h->invoke("request_insertion_permission"));
  auto sessions = portal.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The sender of Start is the application's own bus name, which the forged signal needs as its
  // destination to reach it.
  const std::string us = calls_named(portal, "Start").at(0)["sender"];
  portal.spoof_closed(us, sessions[0]);
  EXPECT_EQ(type_on_wayland(h->app, "ok"), WaylandTyped::Typed) << "a stranger's Closed ended the session";
  EXPECT_EQ(insertion(*h), "granted");

  // This time the portal itself closes the session, so the signal comes from the expected sender
  // and counts.
  portal.control("CloseSession", {sessions[0]});
  expect_insertion(*h, "not_granted");
  EXPECT_EQ(type_on_wayland(h->app, "late"), WaylandTyped::NoSession);
  // Asking again opens a new session.
  ASSERT_TRUE(h->invoke("request_insertion_permission"));
  EXPECT_EQ(insertion(*h), "granted");
}

TEST_F(WaylandTypingTest, VanishedPortalEndsTheSession) {
  auto portal = std::make_unique<FakeRemoteDesktop>();
  auto h = start(std::make_shared<MemorySecretStore>());
  ASSERT_TRUE(h->invoke("request_insertion_permission"));
  portal->vanish();
  expect_insertion(*h, "not_granted");
  EXPECT_EQ(type_on_wayland(h->app, "x"), WaylandTyped::NoSession);
}

TEST_F(WaylandTypingTest, QuittingWhileTheDialogIsUpEndsTheWait) {
  FakeRemoteDesktop portal;
  portal.configure({{"start", "hold"}});
  auto h = start(std::make_shared<MemorySecretStore>());
  // The request blocks until the dialog is answered, so it needs its own thread while the test
  // goes on.
  std::thread asking([&] { (void)h->invoke("request_insertion_permission"); });
  // Once Start is recorded, the first request is known to be waiting, so the second one below must
  // be turned away at once instead of opening another dialog.
  ASSERT_TRUE(eventually([&] { return calls_named(portal, "Start").size() == 1; }));
  EXPECT_EQ(h->invoke("request_insertion_permission").error(), "Your desktop is already asking about typing.");
  // Destroying the typing object (as the application does when it ends) answers the
  // waiting request instead of hanging.
  install_wayland_typing(h->app, WaylandTypingDevices{std::make_shared<MemorySecretStore>(), keymap_without(U"")});
  // Returns once the waiting request has been answered; if replacing the typing object did not end
  // the wait, the test would hang here.
  asking.join();
}

// Both items are written before either is read, so a shared entry would show up as the token
// overwriting the sign-in.
TEST(RestoreTokenItem, LivesBesideTheCredentialInTheSecretService) {
  auto credential = make_secret_service_store();
  auto token = make_secret_service_store(kRemoteDesktopTokenAccount);
  ASSERT_TRUE(credential->write("sign-in"));
  ASSERT_TRUE(token->write("token-1"));
  EXPECT_EQ(credential->read(), "sign-in");
  EXPECT_EQ(token->read(), "token-1");
  ASSERT_TRUE(token->remove());
  EXPECT_EQ(token->read().error(), SecretStore::Failure::Missing);
  EXPECT_EQ(credential->read(), "sign-in") << "forgetting the token keeps the sign-in";
  // Removes the last item so that nothing stays behind in the secret service for other tests.
  ASSERT_TRUE(credential->remove());
}

}  // namespace
}  // namespace talvira
