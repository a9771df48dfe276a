// serve_connector itself: listening on the configured port, and the one standard-error
// line when it cannot.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "connector/connector.hpp"
#include "connector/vault_lock.hpp"
#include "test_app.hpp"
#include "ws_test_client.hpp"

namespace korvenhale {
namespace {

using testing::TestApp;

TEST(ConnectorServer, APortInUseGivesOneLineOnStandardErrorAndTheTaskEnds) {
  TestApp t;
  t.app().manage(std::make_shared<VaultLock>(true));
  boost::asio::io_context io;
  auto holder = connector::open_listener(io, 0);
  ASSERT_TRUE(holder);
  std::uint16_t port = holder->local_endpoint().port();

  auto line = std::make_shared<std::promise<std::string>>();
  t.app().spawn(connector::serve_connector(t.app(), port, [line](std::string_view text) {
    line->set_value(std::string(text));
  }));
  auto written = line->get_future();
  ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(written.get(), "korvenhale: conector local no disponible en 127.0.0.1:" + std::to_string(port) +
                               ": Address already in use (os error 98)\n");
}

TEST(ConnectorServer, ListensOnTheLoopbackAddressOnlyAndServesExtensions) {
  TestApp t;
  t.app().manage(std::make_shared<VaultLock>(true));
  // A port that was free a moment ago.
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    auto probe = connector::open_listener(io, 0);
    ASSERT_TRUE(probe);
    port = probe->local_endpoint().port();
  }
  t.app().spawn(connector::serve_connector(t.app(), port, [](std::string_view text) {
    ADD_FAILURE() << "the connector did not start: " << text;
  }));
  testing::WsTestClient* client = nullptr;
  std::unique_ptr<testing::WsTestClient> connected;
  for (int attempt = 0; attempt < 200 && !client; ++attempt) {
    try {
      connected = std::make_unique<testing::WsTestClient>(port);
      client = connected.get();
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->open());
  client->send_text(R"({"type":"desktop:ping","id":1})");
  EXPECT_EQ(client->read_text(), R"({"id":1,"locked":true,"status":"running","type":"desktop:pong"})");

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket v6(io);
  boost::system::error_code ec;
  v6.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::loopback(), port), ec);
  EXPECT_TRUE(ec) << "something answers on [::1]:" << port;
}

}  // namespace
}  // namespace korvenhale
