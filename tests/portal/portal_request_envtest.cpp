// A portal request and session against the stand-in portal (GlobalShortcuts) on the
// private session bus of scripts/test-env: the orders in which a Response and the method
// reply may arrive, a Response from a peer that is not the portal, the portal going away
// while a request waits, and what dropping a request or a session leaves at the portal.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "core/glib_ref.h"
#include "core/runtime.h"
#include "portal/portal_bus.h"
#include "portal/request.h"
#include "support/fake_portal.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using portal::PortalBus;
using portal::Request;
using testing::eventually;
using testing::FakePortal;

constexpr auto kDeadline = std::chrono::seconds(10);

// What a request ended with, as the test reads it.
struct Outcome {
  Result<portal::Response> response = fail("not settled");
  std::string owner;  // the portal's unique name as the bus learned it
};

GVariant* create_options(const Request& request) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request.token().c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(portal::fresh_token().c_str()));
  return g_variant_new("(a{sv})", &options);
}

GVariant* bind_body(const Request& request, const std::string& session) {
  GVariantBuilder info;
  g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string("Dictate"));
  g_variant_builder_add(&info, "{sv}", "preferred_trigger", g_variant_new_string("CTRL+ALT+space"));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(sa{sv})", "dictate", &info);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request.token().c_str()));
  return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options);
}

// CreateSession, then (when `bind`) BindShortcuts on the new session; the outcome of the
// last request made. The session is left open at the portal (released, not closed) unless
// the test wants to see it closed.
Task<Outcome> create_then_bind(bool bind) {
  PortalBus bus(co_await asio::this_coro::executor);
  Outcome out;
  auto unique = co_await bus.connect();
  if (!unique) {
    out.response = fail(unique.error());
    co_return out;
  }
  Request create(bus);
  create.send(portal::kShortcutsInterface, "CreateSession", create_options(create));
  auto created = co_await create.response();
  out.owner = bus.owner();
  if (!created || !*created || !bind) {
    out.response = created ? (*created ? Result<portal::Response>(std::move(**created)) : fail("given up"))
                           : Result<portal::Response>(fail(created.error()));
    co_return out;
  }
  portal::Session session(*(*created)->session_handle);
  Request bound(bus);
  bound.send(portal::kShortcutsInterface, "BindShortcuts", bind_body(bound, session.handle()));
  auto answer = co_await bound.response();
  out.response = answer ? (*answer ? Result<portal::Response>(std::move(**answer)) : fail("given up"))
                        : Result<portal::Response>(fail(answer.error()));
  co_return out;
}

// Sends Request::Response with `code` on `path` to `destination` from a connection of its
// own: a peer that is not the portal answering for it.
void spoof_response(const std::string& destination, const std::string& path) {
  auto opened = portal::open_private_session_bus();
  ASSERT_TRUE(opened) << opened.error();
  const auto connection = take_gobject(*opened);
  GVariantBuilder info;
  g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&info, "{sv}", "trigger_description", g_variant_new_string("spoofed"));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(sa{sv})", "dictate", &info);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&shortcuts));
  ASSERT_TRUE(g_dbus_connection_emit_signal(connection.get(), destination.c_str(), path.c_str(),
                                            portal::kRequestInterface, "Response",
                                            g_variant_new("(ua{sv})", 0u, &results), nullptr));
  g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
}

class PortalRequestTest : public ::testing::Test {
 protected:
  Runtime runtime;
  void TearDown() override { runtime.stop(); }

  std::future<Outcome> start(bool bind) {
    return asio::co_spawn(runtime.io(), create_then_bind(bind), asio::use_future);
  }

  // The outcome, or a failed test at the deadline instead of a hang.
  static std::optional<Outcome> settle(std::future<Outcome>& running) {
    if (running.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
    return running.get();
  }
};

TEST_F(PortalRequestTest, TheResponseCountsInEitherOrderAndOnlyFromThePortal) {
  enum class Then { Nothing, SpoofThenAnswer, Vanish };
  struct Case {
    const char* name;
    const char* create_mode;
    const char* bind_mode;  // nullptr: no BindShortcuts
    Then then;
    bool answered;
    const char* failure;  // when not answered
  };
  const Case cases[] = {
      {"reply before response", "approve", nullptr, Then::Nothing, true, ""},
      {"response before reply", "early", nullptr, Then::Nothing, true, ""},
      {"reply before response, second request", "approve", "approve", Then::Nothing, true, ""},
      {"response before reply, second request", "approve", "early", Then::Nothing, true, ""},
      {"a Response from another peer is ignored", "approve", "hold", Then::SpoofThenAnswer, true, ""},
      {"the portal goes away while the request waits", "approve", "hold", Then::Vanish, false, "the portal went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal;
    portal.set_create_mode(c.create_mode);
    if (c.bind_mode) portal.set_bind_mode(c.bind_mode);
    portal.set_trigger("from the portal");
    auto running = start(c.bind_mode != nullptr);

    if (c.then != Then::Nothing) {
      ASSERT_TRUE(eventually([&] { return portal.calls_named("BindShortcuts").size() == 1; }));
      const json call = portal.calls_named("BindShortcuts").at(0);
      const std::string us = call["sender"];
      if (c.then == Then::SpoofThenAnswer) {
        spoof_response(us, portal::request_path(us, std::string(call["options"]["handle_token"])));
        // Nothing settles on the stranger's word; the portal's own answer comes later.
        EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        portal.answer_held("approve");
      } else {
        portal.vanish();
      }
    }

    auto outcome = settle(running);
    ASSERT_TRUE(outcome) << "the request never settled";
    if (!c.answered) {
      ASSERT_FALSE(outcome->response);
      EXPECT_EQ(outcome->response.error(), c.failure);
      continue;
    }
    ASSERT_TRUE(outcome->response) << outcome->response.error();
    EXPECT_EQ(outcome->response->code, 0u);
    EXPECT_FALSE(outcome->owner.empty());
    EXPECT_EQ(outcome->response->sender, outcome->owner);
    if (c.bind_mode) {
      ASSERT_EQ(outcome->response->shortcuts.size(), 1u);
      EXPECT_EQ(outcome->response->shortcuts[0].trigger_description, "from the portal");
    } else {
      EXPECT_TRUE(outcome->response->session_handle);
    }
  }
}

// The same rules one event at a time, as the request reads them from its bus, including
// the orders a desktop bus cannot be made to produce on demand. Some GLib versions already
// drop a signal whose sender does not own the portal's name; the request does not rely on
// that.
TEST_F(PortalRequestTest, TheRequestTakesOnlyItsOwnResponseFromThePortal) {
  enum class Kind { Reply, FailedReply, Response, Gone };
  enum class Path { Expected, Other };
  struct Step {
    Kind kind;
    const char* sender;
    Path path;
  };
  struct Case {
    const char* name;
    const char* known_owner;  // the portal the client already knows, or ""
    std::vector<Step> steps;
    int settles_at;       // the step that settles it; -1 for none
    const char* failure;  // nullptr: settled by the portal's Response
  };
  constexpr const char* kPortal = ":1.5";
  constexpr const char* kStranger = ":1.99";
  const Case cases[] = {
      {"reply, then response",
       "",
       {{Kind::Reply, kPortal, Path::Expected}, {Kind::Response, kPortal, Path::Expected}},
       1,
       nullptr},
      {"response, then reply",
       "",
       {{Kind::Response, kPortal, Path::Expected}, {Kind::Reply, kPortal, Path::Expected}},
       1,
       nullptr},
      {"a stranger's response before the reply, then the portal's",
       "",
       {{Kind::Response, kStranger, Path::Expected},
        {Kind::Reply, kPortal, Path::Expected},
        {Kind::Response, kPortal, Path::Expected}},
       2,
       nullptr},
      {"a stranger's response after the reply",
       "",
       {{Kind::Reply, kPortal, Path::Expected}, {Kind::Response, kStranger, Path::Expected}},
       -1,
       nullptr},
      {"the reply names another path",
       "",
       {{Kind::Reply, kPortal, Path::Other}, {Kind::Response, kPortal, Path::Other}},
       1,
       nullptr},
      {"a response for another request",
       "",
       {{Kind::Reply, kPortal, Path::Expected}, {Kind::Response, kPortal, Path::Other}},
       -1,
       nullptr},
      {"a stranger replies for the portal",
       kPortal,
       {{Kind::Reply, kStranger, Path::Expected}},
       0,
       "another peer answered for the portal"},
      {"the call fails", "", {{Kind::FailedReply, kPortal, Path::Expected}}, 0, "refused"},
      {"the portal goes away after the reply",
       "",
       {{Kind::Reply, kPortal, Path::Expected}, {Kind::Gone, "", Path::Expected}},
       1,
       "the portal went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortalBus bus(runtime.io().get_executor());
    if (*c.known_owner) bus.adopt_owner(c.known_owner);
    Request request(bus);
    const std::string other = request.path() + "_other";
    int settled_at = -1;
    std::optional<Result<portal::Response>> outcome;
    for (int i = 0; i < static_cast<int>(c.steps.size()) && !outcome; ++i) {
      const Step& step = c.steps[i];
      const std::string path = step.path == Path::Expected ? request.path() : other;
      portal::BusEvent event;
      switch (step.kind) {
        case Kind::Reply:
          event = portal::CallReply{request.token(), step.sender, path};
          break;
        case Kind::FailedReply:
          event = portal::CallReply{request.token(), step.sender, fail("refused")};
          break;
        case Kind::Response:
          event = portal::Response{.sender = step.sender, .request = path, .code = 0};
          break;
        case Kind::Gone:
          event = portal::PortalGone{};
          break;
      }
      outcome = request.take(event);
      if (outcome) settled_at = i;
    }
    EXPECT_EQ(settled_at, c.settles_at);
    if (!outcome) continue;
    if (c.failure) {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error(), c.failure);
    } else {
      ASSERT_TRUE(*outcome) << outcome->error();
      EXPECT_EQ((*outcome)->sender, kPortal);
    }
  }
}

// A request dropped while the desktop still waits for the user, and a session dropped
// while open, are closed at the portal; a request that was answered is not closed again.
TEST_F(PortalRequestTest, ADroppedRequestAndADroppedSessionAreClosedAtThePortal) {
  FakePortal portal;
  portal.set_bind_mode("hold");
  std::promise<void> bound_sent;
  std::promise<void> drop;
  auto task = [](std::promise<void>& bound_sent, std::future<void> drop) -> Task<Status> {
    PortalBus bus(co_await asio::this_coro::executor);
    auto unique = co_await bus.connect();
    if (!unique) co_return fail(unique.error());
    Request create(bus);
    create.send(portal::kShortcutsInterface, "CreateSession", create_options(create));
    auto created = co_await create.response();
    if (!created || !*created) co_return fail("no session");
    {
      portal::Session session(*(*created)->session_handle);
      Request bound(bus);
      bound.send(portal::kShortcutsInterface, "BindShortcuts", bind_body(bound, session.handle()));
      bound_sent.set_value();
      // Leaves the request and the session here, unanswered and open.
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
      while (drop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(asio::use_awaitable);
      }
    }
    co_return Status{};
  };
  auto running = asio::co_spawn(runtime.io(), task(bound_sent, drop.get_future()), asio::use_future);
  ASSERT_EQ(bound_sent.get_future().wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return portal.calls_named("BindShortcuts").size() == 1; }));
  const std::string token = portal.calls_named("BindShortcuts").at(0)["options"]["handle_token"];
  const std::string session = portal.sessions().at(0);
  drop.set_value();
  ASSERT_EQ(running.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(running.get());

  EXPECT_TRUE(eventually([&] { return portal.sessions().empty(); })) << "the dropped session stayed open";
  std::vector<std::string> closed;
  for (const json& call : portal.calls_named("Request.Close")) closed.push_back(call["path"]);
  ASSERT_EQ(closed.size(), 1u) << "only the unanswered request is closed";
  EXPECT_TRUE(closed[0].ends_with("/" + token));
  EXPECT_EQ(portal.calls_named("Session.Close").at(0)["path"], session);
}

}  // namespace
}  // namespace talvira
