/*
 * Exercises the shared JTHelperTool against a fake helper program, whose behaviour each test picks
 * by the command it sends: echo data, stay silent, delay, pass descriptors or write given bytes
 * back unchanged. The tests then check statuses, data, descriptors, log messages and delegate
 * calls, including those after the helper has died or sent nonsense. Replies find their commands
 * by number, which is why forged lines are built from commandID(). Several tests count on a fresh
 * start, with numbering from 1 and a single recorded helper start, so state of the shared tool
 * must not leak between them.
 */
#include "JTApp/JTMainQueue.h"
#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/testing/FakeHelper.h"
#include "JTApp/testing/JTTestSupport.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using FakeHelper::bounded;

namespace {

class JTHelperToolTest : public FakeHelper::Test {
  protected:
    JTHelperTool *tool = JTHelperTool::sharedInstance();

    std::string tempFile(const std::string &name, const std::string &contents) {
        const std::string path = FakeHelper::dir() + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to the helper.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    // Reads until the end of the file or an error and leaves closing to the caller. An invalid
    // descriptor gives an empty string, so a comparison with expected contents then fails.
    static std::string readAll(int fd) {
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        return text;
    }

    // A command the fake helper never answers by itself.
    std::shared_ptr<JTHelperCommand> hold() {
        std::shared_ptr<JTHelperCommand> c = tool->issueCommand(QStringLiteral("hold"));
        // A function that returns a value cannot use ASSERT_NE, so callers get a null pointer back
        // after a failed start.
        EXPECT_NE(c, nullptr);
        return c;
    }

    // Has the fake helper write these bytes to the client as they are.
    void raw(const QByteArray &bytes) {
        std::shared_ptr<JTHelperCommand> c = JTHelperCommand::commandWithString("raw");
        c->setCommandData(bytes);
        // This only sends the request. The bytes come back asynchronously, so callers wait for a
        // log message or a status before judging their effect. A failed assertion leaves this
        // function, not the test.
        ASSERT_TRUE(tool->issue(c));
    }

    // Besides checking data, a full round trip shows that the connection still works, and that the
    // client has read past whatever the helper wrote earlier.
    QByteArray echo(const QString &word) {
        QByteArray data;
        EXPECT_EQ(bounded([&] { return tool->performCommandData("echo " + word, &data); }), 0);
        return data;
    }
};

TEST_F(JTHelperToolTest, NumbersStartAtOneAndSkipZeroWhenTheyWrap) {
    auto first = tool->issueCommand(QStringLiteral("echo a"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->commandID(), 1u);
    EXPECT_EQ(bounded([&] { return first->getStatus(); }), 0);
    // A command that already has a number is refused.
    EXPECT_FALSE(tool->issue(first));

    // The next number is 0xFFFFFFFF; one more would wrap to 0, which is skipped, so the following
    // commands get 1 and 2. Number 1 can be used again because its first owner has finished.
    tool->setLastCommandID(0xFFFFFFFEu);
    std::vector<uint32_t> ids;
    for (const char *word : {"x", "y", "z"}) {
        auto c = tool->issueCommand(QStringLiteral("echo ") + word);
        ASSERT_NE(c, nullptr);
        ids.push_back(c->commandID());
        EXPECT_EQ(bounded([&] { return c->getStatus(); }), 0);
        EXPECT_EQ(c->data(), QByteArray(word));
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0xFFFFFFFFu, 1u, 2u}));
}

TEST_F(JTHelperToolTest, RepliesAreReadOnANamedThread) {
    auto c = hold();
    ASSERT_NE(c, nullptr);
    // The thread names itself as it starts: look for a while.
    bool found = false;
    // At most 400 looks with 5 ms between them, about two seconds in all.
    for (int attempt = 0; attempt < 400 && !found; ++attempt) {
        if (DIR *tasks = opendir("/proc/self/task")) {
            while (const struct dirent *task = readdir(tasks)) {
                std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
                std::string name;
                // Linux keeps at most 15 characters of a thread's name, and "Helper Receiver" has
                // exactly 15; a longer name would not be found here.
                if (std::getline(comm, name) && name == "Helper Receiver") found = true;
            }
            closedir(tasks);
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(found);
}

TEST_F(JTHelperToolTest, RequestsOfEightThreadsNeverInterleaveAndRepliesFindTheirCommands) {
    bounded([&] {
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    // Request data large enough to need several writes.
                    auto c = JTHelperCommand::commandWithString(QStringLiteral("echo"));
                    // The letter tells the thread and the length and ending tell the request: t =
                    // 0, i = 7 sends 20007 times 'a' followed by "7". A reply given to the wrong
                    // command, or mixed with another, therefore cannot compare equal.
                    const QByteArray payload =
                        QByteArray(20000 + i, char('a' + t)) + QByteArray::number(i);
                    c->setCommandData(payload);
                    QByteArray reply;
                    if (tool->performHelperCommand(c, nullptr, &reply) != 0 || reply != payload)
                        ++wrong;
                }
            });
        }
        for (auto &thread : threads) thread.join();
        EXPECT_EQ(wrong.load(), 0);
    });
    // One recorded request for each of the 320 sent shows that none was lost, split or merged on
    // the way.
    EXPECT_EQ(FakeHelper::requests().size(), 8u * 40u);

    // Replies in the reverse order of the requests.
    std::vector<std::shared_ptr<JTHelperCommand>> commands;
    for (int i = 0; i < 6; ++i)
        commands.push_back(
            tool->issueCommand(QStringLiteral("sleep %1 w%2").arg(300 - 50 * i).arg(i)));
    // The delays run from 300 down to 50, so w5 is due first and w0 last. Waiting in the order of
    // issue means that the later commands' replies must be kept until they are asked for.
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(commands[i], nullptr);
        EXPECT_EQ(bounded([&] { return commands[i]->getStatus(); }), 0);
        EXPECT_EQ(commands[i]->data(), QByteArray("w") + QByteArray::number(i));
    }
}

TEST_F(JTHelperToolTest, ReplyDataSplitAcrossReadsIsAssembledInOrder) {
    QByteArray data;
    EXPECT_EQ(bounded([&] { return tool->performCommandData(QStringLiteral("split"), &data); }), 0);
    EXPECT_EQ(data, QByteArray("abcdefghij"));
}

TEST_F(JTHelperToolTest, ReplyWithDescriptorThenGetFDReadsTheFile) {
    const std::string path = tempFile("passed", "passed contents");
    int fd = -1;
    EXPECT_EQ(bounded([&] {
                  return tool->performCommandFileDescriptor(
                      QStringLiteral("access %1 0 0 2").arg(QString::fromStdString(path)), &fd);
              }),
              0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), "passed contents");
    close(fd);

    // Two threads fetch descriptors at once: each waits its turn and gets its
    // own file.
    const std::string a = tempFile("a", "AAAA"), b = tempFile("b", "BBBB");
    for (int round = 0; round < 5; ++round) {
        auto ca = tool->issueCommand(QStringLiteral("access %1 0 0 2").arg(a.c_str()));
        auto cb = tool->issueCommand(QStringLiteral("access %1 0 0 2").arg(b.c_str()));
        ASSERT_TRUE(ca && cb);
        bounded([&] {
            int fa = -1, fb = -1;
            // Both commands are already issued when the threads start, so the order in which
            // descriptors arrive need not match the order in which the threads ask.
            std::thread ta([&] { fa = ca->getFileDescriptor(); });
            std::thread tb([&] { fb = cb->getFileDescriptor(); });
            ta.join();
            tb.join();
            EXPECT_EQ(readAll(fa), "AAAA");
            EXPECT_EQ(readAll(fb), "BBBB");
            close(fa);
            close(fb);
            return 0;
        });
        // The descriptor was taken: asking again gives none.
        EXPECT_EQ(bounded([&] { return ca->getFileDescriptor(); }), -1);
    }

    // An FD notice serves a command that is still running.
    const std::string later = tempFile("later", "later");
    auto running = tool->issueCommand(QStringLiteral("fdlater %1").arg(later.c_str()));
    ASSERT_NE(running, nullptr);
    // The descriptor is fetched before the status, since the point is that it arrives while the
    // command has not yet ended.
    const int lateFd = bounded([&] { return running->getFileDescriptor(); });
    ASSERT_GE(lateFd, 0);
    EXPECT_EQ(readAll(lateFd), "later");
    close(lateFd);
    EXPECT_EQ(bounded([&] { return running->getStatus(); }), 0);

    // A failed open comes back as its errno and no descriptor.
    fd = 7777;
    EXPECT_EQ(bounded([&] {
                  return tool->performCommandFileDescriptor(
                      QStringLiteral("access /nonexistent/x 0 0 2"), &fd);
              }),
              ENOENT);
    // The marker set before the call is still there: on failure the output is left untouched, so
    // callers must go by the status and not by the descriptor.
    EXPECT_EQ(fd, 7777);
}

TEST_F(JTHelperToolTest, KilledHelperEndsEveryCommandAndTheNextRequestStartsAnother) {
    std::vector<std::shared_ptr<JTHelperCommand>> pending;
    for (int i = 0; i < 3; ++i) pending.push_back(hold());
    // A command whose descriptor the helper will never pass.
    auto orphan = hold();
    // The forged reply has status 0 and -1 in the place of a data length. The command then counts
    // as finished with a descriptor available, though none was sent, so getFileDescriptor has
    // something to wait for.
    raw(QByteArray::number(orphan->commandID()) + " REPLY 0 -1\n");
    ASSERT_EQ(bounded([&] { return orphan->getStatus(); }), 0);
    EXPECT_TRUE(orphan->fileDescriptorAvailable());
    auto pendingWaiter = hold();

    // -5 differs from the expected -1, so a result that was never stored cannot pass for a
    // reported failure.
    std::atomic<int> orphanFd{-5}, pendingFd{-5};
    std::thread fdWaiter([&] { orphanFd = orphan->getFileDescriptor(); });
    std::thread pendingFdWaiter([&] { pendingFd = pendingWaiter->getFileDescriptor(); });
    // Gives both threads time to get into their waits, so that the kill meets blocked callers and
    // not ones that have yet to ask.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = FakeHelper::starts();
    ASSERT_EQ(started.size(), 1u);
    // SIGKILL cannot be caught, so the helper gets no chance to answer the held commands.
    ASSERT_EQ(kill(started[0].first, SIGKILL), 0);

    for (const auto &c : pending)
        EXPECT_EQ(bounded([&] { return c->getStatus(); }), JTHelperStatusUnavailable);
    bounded([&] {
        fdWaiter.join();
        pendingFdWaiter.join();
        return 0;
    });
    EXPECT_EQ(orphanFd.load(), -1);
    EXPECT_EQ(pendingFd.load(), -1);
    EXPECT_EQ(pendingWaiter->status(), JTHelperStatusUnavailable);

    EXPECT_EQ(echo("again"), QByteArray("again"));
    const auto restarted = FakeHelper::starts();
    ASSERT_EQ(restarted.size(), 2u);
    // The second start has a different process id, so the echo was answered by a new helper.
    EXPECT_NE(restarted[1].first, restarted[0].first);
    EXPECT_EQ(restarted[1].second, 0); // the new helper read and accepted the form
}

TEST_F(JTHelperToolTest, StartFailuresGiveTheirMessagesAndUnavailable) {
    LogRecorder messages;
    tool->setHelperPath(QStringLiteral(""));
    EXPECT_EQ(tool->performCommand(QStringLiteral("echo x")), JTHelperStatusUnavailable);
    EXPECT_TRUE(messages.contains(QStringLiteral("Unable to locate helper")));

    tool->setHelperPath(QStringLiteral("/nonexistent/Korvane Helper"));
    EXPECT_EQ(tool->performCommand(QStringLiteral("echo x")), JTHelperStatusUnavailable);
    EXPECT_TRUE(
        messages.contains(QStringLiteral("Exception caught whilst trying to start helper: ")));

    // A helper that ends without reading anything.
    tool->setHelperPath(QStringLiteral("/bin/true"));
    EXPECT_EQ(bounded([&] { return tool->performCommand(QStringLiteral("echo x")); }),
              JTHelperStatusUnavailable);
    // Back to a working program: the earlier failures must not keep the tool from starting a
    // helper later.
    tool->setHelperPath(QString::fromUtf8(KORVANE_FAKE_HELPER));
    EXPECT_EQ(echo("back"), QByteArray("back"));
}

// Runs in the death test's child process and answers 0 when the command was refused, which becomes
// the exit code the test expects.
int startWithoutDescriptors() {
    FakeHelper::reset();
    JTHelperTool *tool = JTHelperTool::sharedInstance();
    auto command = JTHelperCommand::commandWithString(QStringLiteral("echo x"));
    // One descriptor left: the socket pair needs two.
    const int lowest = dup(0);
    close(lowest);
    // dup gives the lowest free number, and the limit is one above it. If that is 7, the limit of
    // 8 allows 0 to 7, and with 0 to 6 in use just one more can be opened.
    struct rlimit saved, limit = {static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
    getrlimit(RLIMIT_NOFILE, &saved);
    setrlimit(RLIMIT_NOFILE, &limit);
    const bool issued = tool->issue(command);
    // _exit does not flush stdio buffers, and the message has to reach stderr for the death test
    // to match it.
    fflush(stderr);
    // The old limit comes back before the clean-up, which may need descriptors of its own.
    setrlimit(RLIMIT_NOFILE, &saved);
    // Done by hand, because _exit skips the fixture's tear-down.
    FakeHelper::removeFolder();
    return issued ? 1 : 0;
}

TEST_F(JTHelperToolTest, SocketPairFailureIsReported) {
    // In this style the child runs the test program afresh instead of going on from a plain fork,
    // which would copy a process whose other threads are gone but may have held locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(startWithoutDescriptors()), testing::ExitedWithCode(0),
                "Unable to create pipe for authorization helper");
}

// Stores what it hears and on which thread. Progress may arrive on another thread while the test
// is looking, so the mutex guards the lists; finished is atomic so that it can be polled without
// the lock.
class RecordingDelegate : public JTHelperToolDelegate {
  public:
    void helperToolCommandProgress(JTHelperCommand *, const QString &text) override {
        std::lock_guard lock(mutex);
        progress.append(text);
        progressOnMain.push_back(JTMainQueue::isMainThread());
    }
    void helperToolCommandDidFinish(JTHelperCommand *command) override {
        std::lock_guard lock(mutex);
        finishedStatus = command->status();
        finishedOnMain = JTMainQueue::isMainThread();
        // Set last, so a test that sees it true also sees the status and the thread flag written
        // before it.
        finished = true;
    }
    std::mutex mutex;
    QStringList progress;
    std::vector<bool> progressOnMain;
    std::atomic<bool> finished{false};
    bool finishedOnMain = false;
    int32_t finishedStatus = 0;
};

TEST_F(JTHelperToolTest, DelegateHearsProgressAndTheFinishOnTheMainThread) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto command = tool->issueCommandDelegate(QStringLiteral("progress 2"), delegate);
    ASSERT_NE(command, nullptr);
    // The finish is delivered on the main thread, which is the one running this test, so it has to
    // run the event loop here; blocking would hold up the very call it waits for.
    ASSERT_TRUE(runEventLoopUntil([&] { return delegate->finished.load(); }));
    EXPECT_TRUE(delegate->finishedOnMain);
    EXPECT_EQ(delegate->finishedStatus, 0);
    EXPECT_EQ(delegate->progress,
              QStringList({QStringLiteral("line 1 \u00e9"), QStringLiteral("line 2 \u00e9")}));
    // By default progress comes on a thread other than the main one, even though the finish does
    // not.
    EXPECT_EQ(delegate->progressOnMain, (std::vector<bool>{false, false}));

    // With progressOnMainThread the lines arrive on the main thread too.
    auto mainDelegate = std::make_shared<RecordingDelegate>();
    auto c = JTHelperCommand::commandWithString(QStringLiteral("progress 1"));
    c->setDelegate(mainDelegate);
    c->setProgressOnMainThread(true);
    ASSERT_TRUE(tool->issue(c));
    // Waits for the line as well as the finish, and reads the list under the delegate's own mutex.
    ASSERT_TRUE(runEventLoopUntil([&] {
        std::lock_guard lock(mainDelegate->mutex);
        return mainDelegate->finished.load() && mainDelegate->progress.size() == 1;
    }));
    EXPECT_EQ(mainDelegate->progressOnMain, (std::vector<bool>{true}));

    // The delegate is not kept alive by the command unless retained.
    auto weak = std::make_shared<RecordingDelegate>();
    auto plain = JTHelperCommand::commandWithString(QStringLiteral("echo"));
    plain->setDelegate(weak);
    EXPECT_FALSE(plain->retainedDelegate());
    plain->retainDelegate();
    EXPECT_TRUE(plain->retainedDelegate());
    std::weak_ptr<RecordingDelegate> watch = weak;
    weak.reset();
    // With the test's pointer gone, the reference taken by retainDelegate is what keeps the object
    // alive.
    EXPECT_FALSE(watch.expired());
}

TEST_F(JTHelperToolTest, AbortIsSentOnceAndEndsTheCommand) {
    auto command = tool->issueCommand(QStringLiteral("progress 1 wait"));
    ASSERT_NE(command, nullptr);
    command->abort();
    // A second abort must be harmless: the command still ends once, with ECANCELED.
    command->abort();
    EXPECT_TRUE(command->aborted());
    EXPECT_EQ(bounded([&] { return command->getStatus(); }), ECANCELED);
}

TEST_F(JTHelperToolTest, MalformedRepliesAreLoggedAndNeverTrusted) {
    LogRecorder messages;
    EXPECT_EQ(echo("started"), QByteArray("started"));
    // Counted after a first echo, so that the running helper's own connection is included and the
    // comparison at the end shows leaked descriptors alone.
    const int descriptorsBefore = FakeHelper::openDescriptorCount();
    // Must outlive the table below, which keeps a pointer into its bytes as the expected message.
    const QByteArray longWord = "1 " + QByteArray(21, 'W');
    struct Case {
        QByteArray bytes;
        const char *message;
    } cases[] = {
        {"no number here\n", "no number here"},
        {longWord + "\n", longWord.constData()},
        {"4000000000 REPLY 0\n", "Unmatched response from helper: 4000000000 REPLY 0"},
        {"99999 PROGRESS x\n", "Unmatched response from helper: 99999 PROGRESS x"},
        {QByteArray(4095, 'x'), "Unexpected reply from helper: xxxx"},
    };
    // Each case is followed by an echo, which must still work. That matters most for the last one:
    // its 4095 bytes have no newline and must not swallow the reply that follows them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        raw(c.bytes);
        EXPECT_TRUE(messages.waitFor(QString::fromUtf8(c.message)));
        EXPECT_EQ(echo("ok"), QByteArray("ok"));
    }

    // Replies for a waiting command with bad statuses or lengths end it with
    // JTHelperStatusUnavailable and are logged.
    for (const char *tail : {" REPLY abc\n", " REPLY -2147483648\n", " REPLY 2147483648\n",
                             " REPLY 0 -7\n", " REPLY 0 5 6\n"}) {
        SCOPED_TRACE(tail);
        auto waiting = hold();
        // Using the waiting command's real number makes the bad field the sole fault. 2147483648
        // is one more than an int32_t holds, while -2147483648 would fit and is refused all the
        // same.
        const QByteArray line = QByteArray::number(waiting->commandID()) + tail;
        raw(line);
        EXPECT_EQ(bounded([&] { return waiting->getStatus(); }), JTHelperStatusUnavailable);
        // The logged line has no newline, so chopped(1) removes it from the expected text.
        EXPECT_TRUE(messages.waitFor(QStringLiteral("Invalid reply from helper: ") +
                                     QString::fromUtf8(line.chopped(1))));
    }

    // The data of an unmatched reply is skipped, not read as lines.
    auto waiting = hold();
    const QByteArray inner = QByteArray::number(waiting->commandID()) + " REPLY 0\n";
    // The data is itself a well-formed reply to the waiting command. For number 12 it is "12 REPLY
    // 0" and a newline, 11 bytes, so the outer line announces 11. Read as a line, it would end
    // that command.
    raw("99999 REPLY 0 " + QByteArray::number(inner.size()) + "\n" + inner + "\n");
    EXPECT_TRUE(messages.waitFor(QStringLiteral("Unmatched response from helper: 99999")));
    EXPECT_EQ(echo("still"), QByteArray("still"));
    // The echo's reply came after the skipped data, so a command still pending here shows that the
    // data was not taken for a reply.
    EXPECT_EQ(waiting->status(), JTHelperStatusPending);

    // Descriptors nobody waits for are closed.
    auto dump = JTHelperCommand::commandWithString(QStringLiteral("rawfds 1"));
    ASSERT_TRUE(tool->issue(dump));
    EXPECT_TRUE(messages.waitFor(QStringLiteral("Dumping file descriptor")));
    auto several = JTHelperCommand::commandWithString(QStringLiteral("rawfds 3"));
    ASSERT_TRUE(tool->issue(several));
    EXPECT_TRUE(messages.waitFor(QStringLiteral("Discarding cmsg")));
    // Another round trip before counting, so that the client has dealt with the earlier
    // descriptors.
    EXPECT_EQ(echo("x"), QByteArray("x"));
    EXPECT_EQ(FakeHelper::openDescriptorCount(), descriptorsBefore);

    // Data longer than 256 MiB: the helper counts as lost.
    raw(QByteArray::number(waiting->commandID()) + " REPLY 0 268435457\n");
    // The announced length is 256 * 1024 * 1024 + 1, one byte over the limit. The announcement
    // alone ends the command; no such data is sent.
    EXPECT_EQ(bounded([&] { return waiting->getStatus(); }), JTHelperStatusUnavailable);
    EXPECT_EQ(echo("new"), QByteArray("new"));
    // The first start served everything up to the oversized reply, and the echo after it caused
    // the second.
    EXPECT_EQ(FakeHelper::starts().size(), 2u);
}

} // namespace
