// The client layer: URL settings, reply shapes, connection reuse and time
// bounds, against a real server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "redis/client.hpp"
#include "redis/subscriber.hpp"
#include "redis_server.hpp"

namespace korvane::redis {
namespace {

using testing::loopback_listener;
using testing::RedisServer;

TEST(ParseUrl, Settings) {
  const std::pair<const char*, ConnectionSettings> cases[] = {
      {"redis://localhost", {"localhost", 6379, 0, std::nullopt, std::nullopt, 2}},
      {"redis://al%40ice:p%3Ass@10.0.0.1:7000/3?protocol=2&x=y", {"10.0.0.1", 7000, 3, "al@ice", "p:ss", 2}},
      {"REDIS://:secret@[::1]:6380/", {"::1", 6380, 0, std::nullopt, "secret", 2}},
      {"redis://host:/?protocol=4", {"host", 6379, 0, std::nullopt, std::nullopt, 2}},
      {"redis://[::1]:?protocol=&protocol=resp2", {"::1", 6379, 0, std::nullopt, std::nullopt, 2}},
      {"redis://host?db=5", {"host", 6379, 5, std::nullopt, std::nullopt, 2}},
      {"redis://host/5?db=5", {"host", 6379, 5, std::nullopt, std::nullopt, 2}},
  };
  for (const auto& [url, want] : cases) {
    std::string error;
    EXPECT_EQ(parse_url(url, error), want) << url << ": " << error;
  }
}

TEST(ParseUrl, Refusals) {
  struct Case {
    const char* url;
    const char* error_part;
  } cases[] = {
      {"rediss://host", "TLS"},
      {"unix:///tmp/redis.sock", "Unix socket"},
      {"redis+unix:///tmp/redis.sock", "Unix socket"},
      {"http://host", "unsupported scheme"},
      {"not a url", "missing scheme"},
      {"redis://", "no host"},
      {"redis://:pw@", "no host"},
      {"redis://host:0", "bad port"},
      {"redis://host:65536", "bad port"},
      {"redis://host:12x", "bad port"},
      {"redis://host/x", "bad database"},
      {"redis://host?db=x", "bad database"},
      {"redis://host/4?db=5", "two different database"},
      {"redis://%zz@host", "percent"},
      {"redis://[::1", "unclosed"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_url(c.url, error)) << c.url;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.url << ": " << error;
  }
  // The resolver would read the host only up to the NUL, and connect elsewhere.
  std::string error;
  EXPECT_FALSE(parse_url(std::string("redis://127.0.0.1\0.elsewhere.invalid:6379", 41), error));
  EXPECT_FALSE(parse_url("redis://host\n:6379", error));
  // A password split at a '/' left unencoded is not quoted back.
  EXPECT_FALSE(parse_url("redis://user:pa55/w0rd@host:6379", error));
  EXPECT_EQ(error.find("pa55"), std::string::npos) << error;
  EXPECT_EQ(error.find("w0rd"), std::string::npos) << error;
}

TEST(Replies, TextMapShapes) {
  Reply nil;
  EXPECT_EQ(reply_text_map(nil)->size(), 0u);
  Reply flat{Reply::Type::Array, "", 0, {{Reply::Type::String, "f"}, {Reply::Type::String, "v"}}};
  EXPECT_EQ(*reply_text_map(flat), (std::vector<std::pair<std::string, std::string>>{{"f", "v"}}));
  Reply map = flat;
  map.type = Reply::Type::Map;
  EXPECT_EQ(reply_text_map(map)->size(), 1u);
  Reply odd = flat;
  odd.elements.pop_back();
  EXPECT_FALSE(reply_text_map(odd));
  Reply integer = flat;
  integer.elements[1] = {Reply::Type::Integer, "", 5};
  EXPECT_FALSE(reply_text_map(integer));
  // A field that is no UTF-8 goes alone; a value that is none stays, for
  // the reader to find it is no record while the field names its entry.
  Reply binary = flat;
  binary.elements[0].text = "\xc3\x28";
  binary.elements.insert(binary.elements.end(), {{Reply::Type::String, "g"}, {Reply::Type::String, "\xff"}});
  EXPECT_EQ(*reply_text_map(binary), (std::vector<std::pair<std::string, std::string>>{{"g", "\xff"}}));
  EXPECT_FALSE(reply_text_map(Reply{Reply::Type::String, "x"}));
  EXPECT_FALSE(reply_text_map(Reply{Reply::Type::Error, "ERR"}));
}

TEST(Replies, Utf8) {
  EXPECT_TRUE(valid_utf8("aü€😀"));
  for (const char* bad : {"\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xff"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
}

TEST(RedisClient, CommandsAndRealReplies) {
  RedisServer server;
  std::string error;
  RedisClient client(parse_url(server.url() + "/2", error).value());
  ASSERT_EQ(client.check_connection(), std::nullopt);
  EXPECT_EQ(client.command({"HSET", "h", "f", "v"})->integer, 1);
  EXPECT_EQ(*reply_text_map(*client.command({"HGETALL", "h"})),
            (std::vector<std::pair<std::string, std::string>>{{"f", "v"}}));
  EXPECT_EQ(reply_text_map(*client.command({"HGETALL", "absent"}))->size(), 0u);
  EXPECT_EQ(client.command({"GET", "absent"})->type, Reply::Type::Nil);
  EXPECT_EQ(client.command({"GET", "h"})->type, Reply::Type::Error);  // wrong type is a reply, not a failure
  // The database of the URL was selected: db 0 has nothing.
  EXPECT_EQ(server.run({"EXISTS", "h"}), "0");
  EXPECT_EQ(server.run({"SELECT", "2"}), "OK");
  // Programs the host starts do not inherit the connection.
  auto connection = Connection::open(parse_url(server.url(), error).value(), error);
  ASSERT_TRUE(connection) << error;
  EXPECT_NE(fcntl(connection->context()->fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(RedisClient, PasswordIsSent) {
  RedisServer server;
  ASSERT_EQ(server.run({"CONFIG", "SET", "requirepass", "s3cret"}), "OK");
  std::string error;
  RedisClient wrong(parse_url("redis://:nope@127.0.0.1:" + std::to_string(server.port()), error).value());
  EXPECT_NE(wrong.check_connection(), std::nullopt);
  RedisClient right(parse_url("redis://:s3cret@127.0.0.1:" + std::to_string(server.port()), error).value());
  EXPECT_EQ(right.check_connection(), std::nullopt);
  EXPECT_EQ(right.command({"PING"})->text, "PONG");
}

TEST(RedisClient, BrokenConnectionIsReplaced) {
  RedisServer server;
  std::string error;
  RedisClient client(parse_url(server.url(), error).value());
  ASSERT_TRUE(client.command({"SET", "k", "1"}));
  server.stop();
  server.start();
  // The pooled connection is stale; the command still goes through.
  auto reply = client.command({"SET", "k", "2"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "OK");
  EXPECT_EQ(server.run({"GET", "k"}), "2");
}

// A write whose reply comes too late may have run all the same: it is not
// sent again, where a repeat could undo a change made in between.
TEST(RedisClient, AWriteWhoseReplyIsLateIsNotSentAgain) {
  RedisServer server;
  std::string error;
  RedisClient client(parse_url(server.url(), error).value());
  ASSERT_EQ(client.check_connection(), std::nullopt);  // one connection in the pool
  // The INCR runs; the BLPOP after it holds the pipeline's last reply back
  // past the time-out.
  EXPECT_FALSE(client.pipeline({{"INCR", "k"}, {"BLPOP", "nothing", "30"}}, std::chrono::milliseconds(50)));
  EXPECT_EQ(server.run({"GET", "k"}), "1");
}

// An owner about to go ends its threads' waits on the server, however long
// their time-outs: a load's is two minutes.
TEST(RedisClient, InterruptEndsAWaitForAReply) {
  RedisServer server;
  std::string error;
  RedisClient client(parse_url(server.url(), error).value());
  std::optional<std::vector<Reply>> replies{std::vector<Reply>{}};
  std::thread waiting([&] { replies = client.pipeline({{"BLPOP", "nothing", "0"}}, std::chrono::minutes(30)); });
  EXPECT_TRUE(testing::eventually([&] { return server.run({"INFO", "clients"}).find("blocked_clients:1") != std::string::npos; }));
  client.interrupt();
  waiting.join();  // without the interrupt, after half an hour
  EXPECT_FALSE(replies);
  EXPECT_FALSE(client.command({"PING"}));  // and nothing is sent from now on
}

TEST(RedisClient, SilentServerTimesOut) {
  // A listening socket that never accepts: connects complete in the kernel,
  // replies never come.
  const auto [fd, url] = loopback_listener();
  std::string error;
  RedisClient client(parse_url(url, error).value());
  {
    // Signals interrupt the wait, more often than the time-out, and it
    // still ends (the socket's own time-out started over at each).
    struct sigaction quiet {};
    struct sigaction before {};
    quiet.sa_handler = [](int) {};
    sigaction(SIGALRM, &quiet, &before);
    const pthread_t waiting = pthread_self();
    std::atomic<bool> answered{false};
    std::thread alarms([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!answered.load() && std::chrono::steady_clock::now() < give_up) {
        pthread_kill(waiting, SIGALRM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.command({"PING"}));  // returns (after the command time-out) rather than hanging
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "the signals kept it waiting";
    answered = true;
    alarms.join();
    sigaction(SIGALRM, &before, nullptr);
  }
  // Then commands fail at once for a while instead of each waiting again.
  EXPECT_FALSE(client.command({"PING"}));
  EXPECT_FALSE(client.pipeline({{"PING"}, {"PING"}}));
  EXPECT_EQ(client.connect_attempts(), 1u);
  // Nor does the construction's check take a connection alone for a server.
  EXPECT_TRUE(client.check_connection().has_value());
  close(fd);
}

// A server that hangs up while a large command is still being written (one
// at its client limit answers with an error and closes): the command fails,
// and the host, which does not ignore SIGPIPE, lives on.
TEST(RedisClient, AServerThatHangsUpMidWriteFailsTheCommandOnly) {
  const auto [fd, url] = loopback_listener();
  std::thread hang_up([fd] {
    for (int i = 0; i < 3; ++i) {
      const int peer = accept(fd, nullptr, nullptr);
      if (peer < 0) return;
      const char refusal[] = "-ERR max number of clients reached\r\n";
      (void)!write(peer, refusal, sizeof refusal - 1);
      close(peer);
    }
  });
  std::string error;
  RedisClient client(parse_url(url, error).value());
  const std::string large(16 << 20, 'x');
  sigset_t pending;
  for (int i = 0; i < 3; ++i) {
    client.server_reachable();
    const auto reply = client.command({"HSET", "h", "f", large});
    EXPECT_TRUE(!reply || reply->type == Reply::Type::Error);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_NE(sigismember(&pending, SIGPIPE), 1);  // none left to strike later
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
  hang_up.join();
}

TEST(RedisClient, RefusedServerIsRetriedAfterAPause) {
  RedisServer server;
  std::string error;
  RedisClient client(parse_url(server.url(), error).value());
  server.stop();
  EXPECT_FALSE(client.command({"PING"}));
  EXPECT_FALSE(client.command({"PING"}));
  EXPECT_EQ(client.connect_attempts(), 1u);
  server.start();
  client.server_reachable();
  auto reply = client.command({"PING"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "PONG");
  EXPECT_EQ(client.connect_attempts(), 2u);
}

// A reload that takes long while another process floods the channel: the
// subscriber keeps reading, so the server never drops it for letting its
// output pile up, and every message arrives, in order, after the reload.
TEST(Subscriber, ReadsOnWhileItsOwnerReloads) {
  RedisServer server;
  ASSERT_EQ(server.run({"CONFIG", "SET", "client-output-buffer-limit", "pubsub 256kb 128kb 60"}), "OK");
  std::string error;
  const ConnectionSettings settings = parse_url(server.url(), error).value();
  std::atomic<bool> reloading{false};
  std::atomic<bool> release{false};
  std::mutex got_mutex;
  std::vector<std::string> got;
  Subscriber subscriber(
      settings, "flood",
      [&] {
        if (reloading.exchange(true)) return;  // only the first reload waits
        testing::eventually([&] { return release.load(); }, std::chrono::seconds(120));
      },
      [&](std::string_view text) {
        std::lock_guard lock(got_mutex);
        got.emplace_back(text);
      });
  ASSERT_TRUE(testing::eventually([&] { return reloading.load(); }));
  // What the server holds for the subscriber, or -1 once it has none.
  auto held_by_server = [&] {
    const std::string list = server.run({"CLIENT", "LIST", "TYPE", "pubsub"});
    const auto at = list.find("omem=");
    return at == std::string::npos ? -1L : std::stol(list.substr(at + 5));
  };
  RedisClient publisher(settings);
  // 16 MiB: more than the sockets buffer, and many times the limit.
  constexpr int kMessages = 16384;
  const std::string padding(1000, 'x');
  for (int chunk = 0; chunk < kMessages; chunk += 64) {
    std::vector<std::vector<std::string>> commands;
    for (int i = chunk; i < chunk + 64; ++i) commands.push_back({"PUBLISH", "flood", std::to_string(i) + padding});
    ASSERT_TRUE(publisher.pipeline(commands));
    // Paced, so that a slow machine's reader is never a limit behind.
    testing::eventually([&] { return held_by_server() <= 0; }, std::chrono::seconds(2));
  }
  release = true;
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(got_mutex);
    return got.size() >= kMessages;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(subscriber.subscriptions(), 1u);
  std::lock_guard lock(got_mutex);
  ASSERT_EQ(got.size(), std::size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(got[i], std::to_string(i) + padding);
}

// Past its limit the subscriber drops what it holds, however small each
// message, and subscribes again: the reload that follows covers them.
TEST(Subscriber, TooMuchToHoldIsDroppedAndReloaded) {
  RedisServer server;
  std::string error;
  const ConnectionSettings settings = parse_url(server.url(), error).value();
  std::atomic<int> reloads{0};
  std::atomic<bool> release{false};
  std::atomic<int> handed_on{0};
  Subscriber subscriber(
      settings, "flood",
      [&] {
        if (reloads.fetch_add(1) == 0) testing::eventually([&] { return release.load(); }, std::chrono::seconds(120));
      },
      [&](std::string_view) { ++handed_on; }, {}, 64 * 1024);
  ASSERT_TRUE(testing::eventually([&] { return reloads.load() == 1; }));
  // Empty messages: 2,000 of them are twice the limit with their bookkeeping.
  RedisClient publisher(settings);
  for (int chunk = 0; chunk < 2000; chunk += 100) {
    ASSERT_TRUE(publisher.pipeline(std::vector<std::vector<std::string>>(100, {"PUBLISH", "flood", ""})));
  }
  ASSERT_TRUE(testing::eventually([&] { return subscriber.messages_read() == 2000; }, std::chrono::seconds(30)));
  release = true;
  EXPECT_TRUE(testing::eventually([&] { return subscriber.subscriptions() == 2; }));
  EXPECT_EQ(reloads.load(), 2);
  EXPECT_EQ(handed_on.load(), 0);
}

}  // namespace
}  // namespace korvane::redis
