// The request loop, its replies and the built-ins, in process.
#include "ServerHarness.h"

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>

namespace {

int g_pipe_read = -1;

void data_handler(invocation *inv) {
    std::string text = inv->words.size() > 1 ? inv->words[1] : "";
    text.append(inv->payload.begin(), inv->payload.end());
    send_reply_with_data(inv, 7, text.data(), text.size());
}

void fd_handler(invocation *inv) {
    send_reply_with_fd(inv, open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void notice_handler(invocation *inv) {
    send_fd(inv, open("/dev/null", O_RDONLY | O_CLOEXEC));
    send_progress("%d of %d", 1, 2);
    send_reply(inv, 0);
}

void silent_handler(invocation *) {}

void twice_handler(invocation *inv) {
    send_reply(inv, 1);
    send_reply(inv, 2);
    send_reply_with_data(inv, 3, "x", 1);
}

// Holds the write end of a pipe for GET_FD and, with a word, runs until it
// is aborted: the test sees the end closed as end of file on the read end.
void pipe_handler(invocation *inv) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return send_reply(inv, errno);
    g_pipe_read = ends[0];
    send_reply_with_fd(inv, ends[1]);
    if (inv->word_count < 2) return;
    for (int i = 0; i < 30000 && !invocation_aborted(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Replies 0 once `kTogether` requests run at the same time, 1 when they
// never do: each request must have a thread of its own.
constexpr int kTogether = 20;
std::mutex g_barrier_mutex;
std::condition_variable g_barrier;
int g_arrived = 0;

void together_handler(invocation *inv) {
    std::unique_lock lock(g_barrier_mutex);
    const int round = ++g_arrived / (kTogether + 1);
    g_barrier.notify_all();
    const bool met = g_barrier.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return g_arrived >= (round + 1) * kTogether; });
    lock.unlock();
    send_reply(inv, met ? 0 : 1);
}

helper_command_registration g_data{{nullptr, "t_data", data_handler, 1, 2}};
helper_command_registration g_fd{{nullptr, "t_fd", fd_handler, 1, 1}};
helper_command_registration g_notice{{nullptr, "t_notice", notice_handler, 1, 1}};
helper_command_registration g_silent{{nullptr, "t_silent", silent_handler, 1, 256}};
helper_command_registration g_twice{{nullptr, "t_twice", twice_handler, 1, 1}};
helper_command_registration g_pipe{{nullptr, "t_pipe", pipe_handler, 1, 2}};
helper_command_registration g_together{{nullptr, "t_together", together_handler, 1, 1}};

bool endOfFile(int fd) {
    pollfd p = {fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, 30000) == 1 && read(fd, &byte, 1) == 0;
}

using RequestLoop = ServerTest;

TEST_F(RequestLoop, EveryReplyForm) {
    send("1 t_data abc\n");
    EXPECT_EQ(line(), "1 REPLY 7 3");
    EXPECT_EQ(bytes(4), "abc\n");
    // A payload follows its line and belongs to that request.
    send("2+5 t_data x\nhello");
    EXPECT_EQ(line(), "2 REPLY 7 6");
    EXPECT_EQ(bytes(7), "xhello\n");

    send("3 t_fd\n");
    EXPECT_EQ(line(), "3 REPLY 0 -1");
    send("3 GET_FD\n");
    const int fd = descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 0); // /dev/null
    close(fd);
    // The descriptor went: a second GET_FD sends nothing.
    send("3 GET_FD\n");
    EXPECT_TRUE(quiet());

    send("4 t_notice\n");
    EXPECT_EQ(line(), "4 FD");
    EXPECT_EQ(line(), "4 PROGRESS 1 of 2");
    EXPECT_EQ(line(), "4 REPLY 0");
    // The final reply closed the descriptor the command still held.
    send("4 GET_FD\n");
    EXPECT_TRUE(quiet());

    send("5 t_silent\n");
    EXPECT_EQ(line(), "5 REPLY 10001");
    send("6 t_twice\n7 t_silent\n");
    EXPECT_EQ(lines(2), (std::vector<std::string>{"6 REPLY 1", "7 REPLY 10001"}));
    EXPECT_TRUE(quiet());
}

TEST_F(RequestLoop, UnknownCommandsAndWrongWordCounts) {
    testing::internal::CaptureStderr();
    send("1 no_such_thing a b\n");
    EXPECT_EQ(line(), "1 REPLY 10002");
    send("2 chown /x 1\n");
    EXPECT_EQ(line(), "2 REPLY 10004");
    send("3 ABORT extra\n");
    EXPECT_EQ(line(), "3 REPLY 10004");
    // More than 256 words: refused, and the payload still consumed.
    std::string many = "4+3 t_silent";
    for (int i = 0; i < 256; ++i) many += " w";
    send(many + "\nxyz5 t_data ok\n");
    EXPECT_EQ(line(), "4 REPLY 10004");
    EXPECT_EQ(line(), "5 REPLY 7 2");
    EXPECT_EQ(bytes(3), "ok\n");
    // Exactly 256 are served.
    many = "6 t_silent";
    for (int i = 0; i < 255; ++i) many += " w";
    send(many + "\n");
    EXPECT_EQ(line(), "6 REPLY 10001");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("error: unknown command \"no_such_thing\".\n"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("error: invalid number of arguments for `chown' command (2 chown /x 1"),
              std::string::npos)
        << errors;
}

TEST_F(RequestLoop, IdentifiersFollowTheLastOne) {
    send("t_silent\n");
    EXPECT_EQ(line(), "1 REPLY 10001");
    send("0 t_silent\n");
    EXPECT_EQ(line(), "2 REPLY 10001");
    send("0 5 t_silent\n");
    EXPECT_EQ(line(), "5 REPLY 10001");
    send("t_silent 7\n");
    EXPECT_EQ(line(), "6 REPLY 10001");
    send("4294967295 t_silent\nt_silent\n");
    EXPECT_EQ(lines(2), (std::vector<std::string>{"1 REPLY 10001", "4294967295 REPLY 10001"}));
    // Too large for an identifier: the command word.
    send("4294967296 t_silent\n");
    EXPECT_EQ(line(), "2 REPLY 10002");
    // An empty line, or one of white space only, gets nothing.
    send("\n \t \n");
    EXPECT_TRUE(quiet());
}

TEST_F(RequestLoop, AbortBeforeTheEndClosesTheDescriptorAfterItDoesNot) {
    send("1 t_pipe wait\n");
    EXPECT_EQ(line(), "1 REPLY 0 -1");
    const int before = g_pipe_read;
    send("1 ABORT\n");
    EXPECT_TRUE(endOfFile(before));
    close(before);
    send("1 GET_FD\n");
    EXPECT_TRUE(quiet());

    send("2 t_pipe\n");
    EXPECT_EQ(line(), "2 REPLY 0 -1");
    const int after = g_pipe_read;
    helper_wait_idle();
    send("2 ABORT\n2 GET_FD\n");
    const int fd = descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "z", 1), 1);
    close(fd);
    char byte = 0;
    EXPECT_EQ(read(after, &byte, 1), 1);
    EXPECT_EQ(byte, 'z');
    // Only the passed copy remains, and it is closed.
    EXPECT_TRUE(endOfFile(after));
    close(after);
}

TEST_F(RequestLoop, EachRequestRunsOnAThreadOfItsOwn) {
    // Twice: the second round also meets threads whose requests have ended.
    for (int round = 0; round < 2; ++round) {
        std::string requests;
        for (int i = 1; i <= kTogether; ++i) requests += std::to_string(i) + " t_together\n";
        send(requests);
        for (int i = 0; i < kTogether; ++i) {
            const std::string reply = line();
            EXPECT_EQ(reply.substr(reply.find(' ')), " REPLY 0") << reply;
        }
    }
}

TEST_F(RequestLoop, ALineLongerThanTheBufferIsRefusedAndServingGoesOn) {
    // The longest line served fills the buffer with its line feed.
    const std::string fits = "1 t_data " + std::string(HELPER_LINE_MAX - 10, 'a');
    send(fits + "\n");
    EXPECT_EQ(line(), "1 REPLY 7 " + std::to_string(HELPER_LINE_MAX - 10));
    EXPECT_EQ(bytes(HELPER_LINE_MAX - 9), std::string(HELPER_LINE_MAX - 10, 'a') + "\n");
    // One byte more, or many more (with a payload that goes with it): an
    // error reply, and the next request is served.
    send("2 t_data " + std::string(HELPER_LINE_MAX - 9, 'b') + "\n3 t_data ok\n");
    EXPECT_EQ(line(), "2 REPLY 22");
    EXPECT_EQ(line(), "3 REPLY 7 2");
    EXPECT_EQ(bytes(3), "ok\n");
    send("4+5 t_data " + std::string(3 * HELPER_LINE_MAX, 'c') + "\nxyzzy5 t_data ok\n");
    EXPECT_EQ(line(), "4 REPLY 22");
    EXPECT_EQ(line(), "5 REPLY 7 2");
    EXPECT_EQ(bytes(3), "ok\n");
    // A long line that input ends in: no reply, the loop ends.
    send(std::string(HELPER_LINE_MAX, 'a'));
    closeInput();
    EXPECT_TRUE(loopEnds());
    EXPECT_TRUE(quiet());
}

TEST_F(RequestLoop, AShortPayloadEndsTheLoop) {
    send("1+10 t_data x\nabc");
    // End of input before the payload is complete: nothing is served.
    closeInput();
    EXPECT_TRUE(loopEnds());
    EXPECT_TRUE(quiet());
}

TEST_F(RequestLoop, APayloadAboveTheLimitIsRefusedAndEndsTheLoop) {
    send("9+16777217 t_data x\n");
    EXPECT_EQ(line(), "9 REPLY 22");
    EXPECT_TRUE(loopEnds());
}

TEST(RequestLoopOutput, ClosedOutputEndsTheProcessWithStatus2) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int pair[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
            (void)!write(pair[0], "1 t_silent\n", 11);
            shutdown(pair[0], SHUT_RD);
            helper_options options;
            options.input = pair[1];
            options.output = pair[1];
            options.running_as_root = true;
            helper_configure(options, authorization_create_empty());
            helper_request_loop();
            helper_wait_idle();
            _exit(0);
        },
        testing::ExitedWithCode(2), "");
}

// A client that sends requests and never reads the replies: once a reply
// has waited its time, the client counts as gone (status 2) instead of
// holding the helper for ever.
TEST(RequestLoopOutput, AClientThatNeverReadsIsGivenUpAfterTheWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int pair[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
            const int small = 4096;
            setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            std::string requests;
            for (int i = 0; i < 4000; ++i) requests += "1 no_such_thing\n";
            (void)!write(pair[0], requests.data(), requests.size());
            shutdown(pair[0], SHUT_WR);
            helper_options options;
            options.input = pair[1];
            options.output = pair[1];
            options.running_as_root = true;
            options.reply_wait_ms = 200;
            helper_configure(options, authorization_create_empty());
            alarm(20); // unbounded: killed by the alarm, not status 2
            helper_request_loop();
            helper_wait_idle();
            _exit(0);
        },
        testing::ExitedWithCode(2), "");
}

struct SplitCase {
    const char *line;
    std::vector<std::string> words;
    uint32_t identifier;
    uint32_t payload;
};

TEST(SplitWords, QuotingEscapesAndTheHead) {
    const SplitCase cases[] = {
        {"5 cmd a b", {"cmd", "a", "b"}, 5, 0},
        {"5+12 cmd", {"cmd"}, 5, 12},
        {"0 5 cmd", {"cmd"}, 5, 0},
        {"cmd 5", {"cmd", "5"}, 0, 0},
        {"1 cmd \"a b\"", {"cmd", "a b"}, 1, 0},
        {"1 cmd \"a b\"c", {"cmd", "a b\"c"}, 1, 0},
        {"1 cmd a\\tb", {"cmd", "a\tb"}, 1, 0},
        {"1 cmd a\\rb\\nc\\qd", {"cmd", "a\rb\ncqd"}, 1, 0},
        {"1 cmd a\\ b", {"cmd", "a b"}, 1, 0},
        {"1 cmd \"\" x", {"cmd", "", "x"}, 1, 0},
        {"1 cmd a\"b c\"d", {"cmd", "a\"b c\"d"}, 1, 0},
        {"1 cmd \"a\\\"\"", {"cmd", "a\""}, 1, 0},
        {"1 cmd end\\", {"cmd", "end\\"}, 1, 0},
        {" \t1\v cmd\f\r a ", {"cmd", "a"}, 1, 0},
        {"1+ cmd", {"1+", "cmd"}, 0, 0},
        {"+3 cmd", {"+3", "cmd"}, 0, 0},
        {"1+2+3 cmd", {"1+2+3", "cmd"}, 0, 0},
        {"", {}, 0, 0},
    };
    for (const SplitCase &c : cases) {
        invocation inv;
        helper_split_words(c.line, &inv);
        EXPECT_EQ(inv.words, c.words) << c.line;
        EXPECT_EQ(inv.word_count, c.words.size()) << c.line;
        EXPECT_EQ(inv.identifier, c.identifier) << c.line;
        EXPECT_EQ(inv.payload_length, c.payload) << c.line;
        EXPECT_FALSE(inv.too_many_words);
    }
}

} // namespace
