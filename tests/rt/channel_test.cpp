/*
 * Runs the bounded and the unbounded channel through one typed suite, then tests what only the
 * bounded one has: senders that wait for room. Coroutines started through the fixture send and
 * receive, while the test thread waits on their futures and inspects the channel with try_receive.
 * Time limits use a ManualClock, which may be advanced only once the limit's sleep is registered.
 * Where a wait must come before the event that ends it, both go through one strand. The last test
 * builds its own Runtime and checks closes made during its teardown.
 */
#include "rt/channel.h"

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/timeout.h"
#include "support/core.h"
#include "tasks.h"

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;
using tasks::finishes;
using tasks::yield;

// Lets one set of tests run against both channels.
template <typename C>
struct Kind;
template <>
struct Kind<Channel<int>> {
    // Room for 4 is far below the 2000 values of the ordering test, so its producers can meet a
    // full channel, yet enough for the 3 sends that another test makes before anyone receives.
    static auto make() { return std::make_unique<Channel<int>>(4); }
    static asio::awaitable<std::expected<void, SendError<int>>> send(Channel<int>& channel, int value) {
        co_return co_await channel.send(value);
    }
};
template <>
struct Kind<UnboundedChannel<int>> {
    static auto make() { return std::make_unique<UnboundedChannel<int>>(); }
    // The unbounded send never waits and answers directly; wrapping it in a coroutine lets the
    // shared tests await either channel the same way.
    static asio::awaitable<std::expected<void, SendError<int>>> send(UnboundedChannel<int>& channel, int value) {
        co_return channel.send(value);
    }
};

template <typename C>
asio::awaitable<void> produce(C& channel, int producer, int count) {
    for (int i = 0; i < count; ++i) {
        // The value carries its producer: item 7 of producer 2 is sent as 200007. This stays
        // unambiguous while count is at most 100'000.
        auto sent = co_await Kind<C>::send(channel, producer * 100'000 + i);
        if (!sent) throw std::runtime_error("send refused");
        // Steps aside after items 0, 5, 10 and so on, so producers interleave even on a channel
        // whose send never suspends.
        if (i % 5 == 0) co_await yield();
    }
}

// Ends only when receive answers empty, that is, once the channel is closed and its queue used up.
// Without a close the task waits forever.
template <typename C>
asio::awaitable<std::vector<int>> drain(C& channel) {
    std::vector<int> received;
    while (auto value = co_await channel.receive()) received.push_back(*value);
    co_return received;
}

// Answers -1 when the limit runs out, which keeps that case apart from an empty optional. No test
// sends -1.
template <typename C>
asio::awaitable<std::optional<int>> receive_within(Clock& clock, C& channel) {
    auto received = co_await timeout(clock, 1s, channel.receive());
    co_return received ? *received : std::optional<int>{-1};
}

// The fixture is a template, so the typed tests have a dependent base and must write this->start;
// a plain start would not be found.
template <typename C>
class ChannelTest : public tasks::Tasks {};
using Channels = ::testing::Types<Channel<int>, UnboundedChannel<int>>;
TYPED_TEST_SUITE(ChannelTest, Channels);

TYPED_TEST(ChannelTest, KeepsEachProducersOrderAndDrainsAfterClose) {
    auto channel = Kind<TypeParam>::make();
    auto received = this->start(drain(*channel));
    std::vector<std::future<void>> producers;
    for (int p = 0; p < 4; ++p) producers.push_back(this->start(produce(*channel, p, 500)));
    for (auto& producer : producers) ASSERT_TRUE(finishes(producer));
    // Closing before all producers have finished would refuse some of their sends. The receiver
    // still gets what is queued, then ends.
    channel->close();
    ASSERT_TRUE(finishes(received));

    const auto values = received.get();
    ASSERT_EQ(values.size(), 4u * 500);
    std::vector<int> next(4, 0);
    for (int value : values) {
        // 300012 splits into producer 3 and item 12, which must equal next[3]. Producers may
        // interleave freely, but each one's items must arrive as 0 to 499 with no gap or repeat.
        const int producer = value / 100'000;
        ASSERT_EQ(value % 100'000, next[producer]) << "producer " << producer;
        ++next[producer];
    }
}

TYPED_TEST(ChannelTest, RefusesSendsAfterCloseButDeliversWhatCameBefore) {
    auto channel = Kind<TypeParam>::make();
    for (int i = 1; i <= 3; ++i) {
        auto sent = this->start(Kind<TypeParam>::send(*channel, i));
        ASSERT_TRUE(finishes(sent));
        ASSERT_TRUE(sent.get().has_value());
    }
    channel->close();
    auto refused = this->start(Kind<TypeParam>::send(*channel, 9));
    ASSERT_TRUE(finishes(refused));
    auto result = refused.get();
    ASSERT_FALSE(result.has_value());
    // A refused send hands its value back in the error, so the caller does not lose it.
    EXPECT_EQ(result.error().value, 9);

    auto rest = this->start(drain(*channel));
    ASSERT_TRUE(finishes(rest));
    EXPECT_EQ(rest.get(), (std::vector<int>{1, 2, 3}));
}

TYPED_TEST(ChannelTest, CancelledReceiveTakesNothing) {
    ManualClock clock;
    auto channel = Kind<TypeParam>::make();
    auto gave_up = this->start(receive_within(clock, *channel));
    // Advancing before the sleep is registered would put its deadline 1s after the new time, and
    // the limit would never run out.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    clock.advance(1s);
    ASSERT_TRUE(finishes(gave_up));
    EXPECT_EQ(gave_up.get(), -1);

    auto sent = this->start(Kind<TypeParam>::send(*channel, 7));
    ASSERT_TRUE(finishes(sent));
    // Had the cancelled receive stayed in line as a waiter, the 7 could have gone to it and the
    // queue would be empty here.
    EXPECT_EQ(channel->try_receive(), 7);
}

// A signal ready at once wins the race; the value must still be queued.
template <typename C>
asio::awaitable<std::optional<int>> race_then_take(C& channel, Notify& signal) {
    using namespace asio::experimental::awaitable_operators;
    // The operator cancels whichever wait loses. ready() only reports that a value is there, so
    // cancelling it cannot lose one, as a cancelled receive that had already taken a value would.
    co_await (signal.notified() || channel.ready());
    co_return channel.try_receive();
}

TYPED_TEST(ChannelTest, AReadyWaitThatLosesARaceLeavesTheValue) {
    for (int round = 0; round < 50; ++round) {
        auto channel = Kind<TypeParam>::make();
        auto sent = this->start(Kind<TypeParam>::send(*channel, round));
        ASSERT_TRUE(finishes(sent));
        Notify signal;
        signal.notify_one();
        auto taken = this->start(race_then_take(*channel, signal));
        ASSERT_TRUE(finishes(taken));
        EXPECT_EQ(taken.get(), round);
    }
}

using BoundedChannelTest = tasks::Tasks;

asio::awaitable<bool> send_within(Clock& clock, Channel<int>& channel, int value) {
    co_return (co_await timeout(clock, 1s, channel.send(value))).has_value();
}

TEST_F(BoundedChannelTest, CancelledSendSendsNothingAndKeepsTheRoom) {
    ManualClock clock;
    Channel<int> channel{1};
    auto first = start(channel.send(1));
    ASSERT_TRUE(finishes(first));
    auto gave_up = start(send_within(clock, channel, 2));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    clock.advance(1s);
    ASSERT_TRUE(finishes(gave_up));
    EXPECT_FALSE(gave_up.get());

    // Only the 1 may be queued: a second value would mean the cancelled send went through. If that
    // send had kept its claim on the room, the send of 3 below would never finish.
    EXPECT_EQ(channel.try_receive(), 1);
    EXPECT_EQ(channel.try_receive(), std::nullopt);
    auto next = start(channel.send(3));
    ASSERT_TRUE(finishes(next));
    EXPECT_EQ(channel.try_receive(), 3);
}

TEST_F(BoundedChannelTest, SendCancelledAsRoomOpensHandsTheRoomOn) {
    ManualClock clock;
    Channel<int> channel{1};
    auto first = start(channel.send(1));
    ASSERT_TRUE(finishes(first));
    auto strand = this->strand();
    auto gave_up = start_on(strand, send_within(clock, channel, 2));
    // The limit fires first, then the room opens for the waiting send.
    after_started(strand, [&] {
        // Both steps run in one handler on the sender's strand, so the sending task cannot resume
        // between them and finds itself both cancelled and offered room.
        clock.advance(1s);
        EXPECT_EQ(channel.try_receive(), 1);
    });
    ASSERT_TRUE(finishes(gave_up));
    EXPECT_FALSE(gave_up.get());

    // The room offered to the cancelled send must be free again, or this send would wait forever
    // on an empty channel.
    auto next = start(channel.send(3));
    ASSERT_TRUE(finishes(next));
    EXPECT_EQ(channel.try_receive(), 3);
    EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST_F(BoundedChannelTest, WaitingSenderGetsItsValueBackOnClose) {
    Channel<int> channel{1};
    auto first = start(channel.send(1));
    ASSERT_TRUE(finishes(first));
    auto strand = this->strand();
    auto blocked = start_on(strand, channel.send(2));
    // The close has to find the send already waiting; an earlier close would refuse it on arrival
    // and test a different path.
    after_started(strand, [&] { channel.close(); });
    ASSERT_TRUE(finishes(blocked));
    auto result = blocked.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().value, 2);

    auto rest = start(drain(channel));
    ASSERT_TRUE(finishes(rest));
    EXPECT_EQ(rest.get(), std::vector<int>{1});
}

TEST_F(BoundedChannelTest, FullChannelMakesSendersWaitForRoom) {
    Channel<int> channel{2};
    auto strand = this->strand();
    std::vector<std::future<std::expected<void, SendError<int>>>> sends;
    for (int i = 0; i < 5; ++i) sends.push_back(start_on(strand, channel.send(i)));
    // Three are waiting; each value taken lets the oldest of them in.
    std::vector<int> order;
    after_started(strand, [&] {
        // The woken senders share this strand, so none can queue its value while the loop runs.
        // With room for 2, it takes 0 and 1 and then finds the channel empty, though 2, 3 and 4
        // have been let in.
        for (auto value = channel.try_receive(); value; value = channel.try_receive()) order.push_back(*value);
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    auto rest = start(drain(channel));
    for (auto& send : sends) {
        ASSERT_TRUE(finishes(send));
        EXPECT_TRUE(send.get().has_value());
    }
    // Closes only after every send has finished, since a sender still waiting would be refused.
    // The drain needs the close to end.
    channel.close();
    ASSERT_TRUE(finishes(rest));
    EXPECT_EQ(rest.get(), (std::vector<int>{2, 3, 4}));
}

}  // namespace
}  // namespace corvane::rt

namespace corvane::rt {
namespace {

// Closes the channel when its task is destroyed, as a session's event
// sender and receiver do.
struct CloseOnDrop {
    // Shared ownership keeps the channel alive after both tasks are destroyed, so the test can
    // still examine it.
    std::shared_ptr<UnboundedChannel<int>> channel;
    ~CloseOnDrop() { channel->close(); }
};

asio::awaitable<void> receive_until_closed(std::shared_ptr<UnboundedChannel<int>> channel) {
    const CloseOnDrop closer{channel};
    (void)co_await channel->receive();
}

asio::awaitable<void> hold_until_dropped(std::shared_ptr<UnboundedChannel<int>> channel) {
    const CloseOnDrop closer{channel};
    // The hour never passes within the test, so only the runtime's teardown ends this wait and
    // runs the closer.
    asio::steady_timer never{co_await asio::this_coro::executor, std::chrono::hours(1)};
    co_await never.async_wait(asio::use_awaitable);
}

// Tearing the runtime down destroys the holder, whose close wakes the
// receiver; the wake-up destroys the receiver on the spot, and its own close
// must find the channel free.
TEST(ChannelTeardown, AWaiterDestroyedByTheWakeUpMayCloseTheChannelAgain) {
    auto channel = std::make_shared<UnboundedChannel<int>>();
    {
        Runtime runtime{{.workers = 2, .blocking_threads = 1}};
        auto strand = asio::make_strand(runtime.executor());
        asio::co_spawn(strand, receive_until_closed(channel), asio::detached);
        asio::co_spawn(strand, hold_until_dropped(channel), asio::detached);
        std::promise<void> parked;
        // Posted to the strand after both tasks, so it runs once each has reached its wait.
        asio::post(strand, [&parked] { parked.set_value(); });
        ASSERT_EQ(parked.get_future().wait_for(tasks::bound), std::future_status::ready);
    }
    EXPECT_FALSE(channel->try_receive().has_value());
    EXPECT_FALSE(channel->send(1).has_value());
}

}  // namespace
}  // namespace corvane::rt
