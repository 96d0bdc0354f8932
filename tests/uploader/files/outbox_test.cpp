// The outbox: tosend.txt taken over while writers append to it or replace it, confirmed lines
// gone, the others kept in file order, refused lines moved with time and reason, and a process
// killed at random moments of its work losing no line.
#include "files/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

Texts textsOf(const std::vector<gsm::UploadLine>& lines) {
    Texts texts;
    for (const gsm::UploadLine& line : lines)
        texts.push_back(line.text);
    return texts;
}

std::string contentOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void append(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

class Outbox : public testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("outbox-" + std::to_string(getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path file(const char* name) const { return folder / name; }
    // Without the writer's window: no writer is at the files but the test.
    gsm::Outbox takeOver() const { return gsm::takeOver(folder.string(), 0); }

    fs::path folder;
};

TEST_F(Outbox, ConfirmedLinesGoOthersStayInFileOrderBehindThoseOfEarlierRuns) {
    append(file("tosend.txt"), "13 2 417\r\n14 2 421\r\n\r\n15 2 398");
    gsm::Outbox outbox = takeOver();
    ASSERT_TRUE(outbox.usable) << outbox.cause;
    EXPECT_FALSE(fs::exists(file("tosend.txt")));
    const std::vector<gsm::UploadLine> lines = gsm::pendingLines(outbox);
    ASSERT_EQ(textsOf(lines), (Texts{"13 2 417", "14 2 421", "15 2 398"}));
    append(file("tosend.txt"), "16 2 400\n"); // written during the run
    EXPECT_TRUE(gsm::confirmLine(outbox, lines[0].number));
    EXPECT_TRUE(gsm::confirmLine(outbox, lines[2].number));
    EXPECT_TRUE(gsm::finishOutbox(outbox));
    EXPECT_EQ(textsOf(gsm::pendingLines(takeOver())), (Texts{"14 2 421", "16 2 400"}));

    gsm::Outbox next = takeOver();
    for (const gsm::UploadLine& line : gsm::pendingLines(next))
        EXPECT_TRUE(gsm::confirmLine(next, line.number));
    EXPECT_TRUE(gsm::finishOutbox(next));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

TEST_F(Outbox, ARefusedLineMovesWithTimeAndReasonAndDoesNotComeBack) {
    append(file("tosend.txt"), "13 2 x\n14 2 421\n");
    gsm::Outbox outbox = takeOver();
    const gsm::UploadLine refused = gsm::pendingLines(outbox).front();
    EXPECT_TRUE(
        gsm::rejectLine(outbox, refused, "2026-12-21 03:20:00", "field 3 is not a whole number"));
    EXPECT_TRUE(gsm::finishOutbox(outbox));
    EXPECT_EQ(contentOf(file("tosend-rejected.txt")),
              "2026-12-21 03:20:00\tfield 3 is not a whole number\t13 2 x\n");
    EXPECT_EQ(textsOf(gsm::pendingLines(takeOver())), (Texts{"14 2 421"}));
}

TEST_F(Outbox, DamagedBytesStopNoLine) {
    gsm::Outbox none = takeOver();
    EXPECT_TRUE(none.usable);
    EXPECT_TRUE(gsm::pendingLines(none).empty());

    // A power cut's tail of NULs goes, and so does the line it cut; a NUL inside a line sends
    // that line to tosend-rejected.txt, shown as \x00, and the others on.
    append(file("tosend.txt"), std::string("13 2 417\n14 2\0 421\n15 2 398\n16 2 4\0\0\0", 37));
    const gsm::Outbox outbox = takeOver();
    ASSERT_TRUE(outbox.usable) << outbox.cause;
    EXPECT_EQ(textsOf(gsm::pendingLines(outbox)), (Texts{"13 2 417", "15 2 398"}));
    EXPECT_EQ((std::pair{outbox.rejected, outbox.droppedNuls}), (std::pair{2, 3}));
    const std::string rejected = contentOf(file("tosend-rejected.txt"));
    EXPECT_NE(rejected.find("\tholds a NUL byte\t14 2\\x00 421\n"), std::string::npos) << rejected;
    EXPECT_NE(rejected.find("\tcut short by NUL bytes\t16 2 4\n"), std::string::npos) << rejected;
    EXPECT_FALSE(fs::exists(file("tosend.txt")));
    EXPECT_EQ(textsOf(gsm::pendingLines(takeOver())), (Texts{"13 2 417", "15 2 398"}));

    // A folder in its place stays, and the outbox's lines are sent all the same.
    fs::create_directory(file("tosend.txt"));
    const gsm::Outbox held = takeOver();
    EXPECT_TRUE(held.usable);
    EXPECT_NE(held.unusable.find("tosend.txt: is not a regular file"), std::string::npos);
    EXPECT_EQ(textsOf(gsm::pendingLines(held)), (Texts{"13 2 417", "15 2 398"}));
}

// A writer that opened tosend.txt before the take-over writes into outbox.taken: its late bytes
// are taken over too, and a line written in two calls is sent whole, once.
TEST_F(Outbox, AWriterAtTheTakenFileLosesNothingAndCutsNoLine) {
    append(file("tosend.txt"), "13 2 417\n14 2 4");
    std::ofstream writer(file("tosend.txt"), std::ios::binary | std::ios::app);
    gsm::Outbox outbox = gsm::takeOver(folder.string(), 300);
    ASSERT_TRUE(outbox.usable) << outbox.cause;
    EXPECT_EQ(textsOf(gsm::pendingLines(outbox)), (Texts{"13 2 417"}));
    writer << "21\n15 2" << std::flush;
    writer << " 398\n" << std::flush;
    writer.close();
    EXPECT_TRUE(gsm::confirmLine(outbox, gsm::pendingLines(outbox).front().number));
    EXPECT_TRUE(gsm::finishOutbox(outbox));
    EXPECT_FALSE(fs::exists(file("outbox.taken")));
    EXPECT_EQ(textsOf(gsm::pendingLines(takeOver())), (Texts{"14 2 421", "15 2 398"}));
}

// A line on which the server kept failing goes behind the others, which show whether the
// server fails or only that line does.
TEST_F(Outbox, ALineThatStoppedTheRunGoesBehindTheOthers) {
    append(file("tosend.txt"), "13 2 417\n14 2 421\n15 2 398\n");
    gsm::Outbox outbox = takeOver();
    EXPECT_FALSE(gsm::deferLine(outbox, gsm::pendingLines(outbox).front().number, false));
    EXPECT_TRUE(gsm::finishOutbox(outbox));
    EXPECT_EQ(textsOf(gsm::pendingLines(takeOver())), (Texts{"14 2 421", "15 2 398", "13 2 417"}));
}

// One run as the server that fails on one line only plays it: the lines before that line are
// confirmed, and the run stops on it. Whether the line is to leave the outbox now.
bool runStoppingOn(const std::string& failing, gsm::Outbox outbox) {
    bool othersTaken = false;
    for (const gsm::UploadLine& line : gsm::pendingLines(outbox)) {
        if (line.text == failing) {
            const bool leaves = gsm::deferLine(outbox, line.number, othersTaken);
            EXPECT_TRUE(gsm::finishOutbox(outbox));
            return leaves;
        }
        othersTaken = gsm::confirmLine(outbox, line.number);
    }
    ADD_FAILURE() << failing << " is not in the outbox";
    return false;
}

// The runs that stopped on a line while the server took others are counted in outbox.txt, one
// of the form before the counts too, whatever comes behind the line; at failingRunsAtMost of
// them the line is the server's trouble no more. A run that delivered nothing does not count.
TEST_F(Outbox, ALineFailingWhileOthersAreTakenIsCountedAcrossRuns) {
    append(file("outbox.txt"), "# outbox 7: lines not yet confirmed by the server\n13 2 417\n");
    std::vector<bool> leaves;
    for (int run = 1; run <= 2 * gsm::failingRunsAtMost; ++run) {
        append(file("tosend.txt"), "14 2 " + std::to_string(run) + "\n");
        const gsm::Outbox outbox = takeOver();
        ASSERT_TRUE(outbox.usable) << outbox.cause;
        leaves.push_back(runStoppingOn("13 2 417", outbox));
        if (leaves.back())
            break;
    }
    EXPECT_EQ(leaves, (std::vector<bool>{false, false, false, true}));
}

// The journal ends in a torn entry: cut back before the next one, it never joins it.
TEST_F(Outbox, ATornJournalEntryCountsAsNotWritten) {
    std::string lines;
    for (int line = 1; line <= 12; ++line)
        lines += std::to_string(line) + " 1799143500 " + std::to_string(line) + "\t13 2 " +
                 std::to_string(line) + "\n";
    append(file("outbox.txt"),
           "# outbox 7 stream 5d41402abc4b2a76b9719d911017c592 serial 12 sequence 0: x\n" + lines);
    append(file("outbox.done"), "# outbox 7\n10\n1");
    gsm::Outbox outbox = takeOver();
    ASSERT_TRUE(outbox.usable) << outbox.cause;
    EXPECT_TRUE(gsm::confirmLine(outbox, 11));
    EXPECT_EQ(contentOf(file("outbox.done")), "# outbox 7\n10\n11\n");
    EXPECT_EQ(gsm::pendingLines(takeOver()).size(), 10u); // the lines 9 and 10 of the file gone
}

struct Marks {
    std::int64_t serial;
    int source;
};

std::vector<Marks> marksOf(const std::vector<gsm::UploadLine>& lines) {
    std::vector<Marks> marks;
    for (const gsm::UploadLine& line : lines)
        marks.push_back({line.serial, line.source});
    return marks;
}

bool operator==(const Marks& a, const Marks& b) {
    return a.serial == b.serial && a.source == b.source;
}

// Each line keeps the serial, take-over time and number in tosend.txt it was given at its
// take-over; the stream and the sequence numbers outlast every rewrite of outbox.txt.
TEST_F(Outbox, SerialsTakeOverTimesAndTheStreamKeptAcrossRewrites) {
    append(file("tosend.txt"), "13 2 417\n\n14 2 421\n");
    gsm::Outbox first = takeOver();
    ASSERT_TRUE(first.usable) << first.cause;
    EXPECT_EQ(marksOf(gsm::pendingLines(first)), (std::vector<Marks>{{1, 1}, {2, 3}}));
    const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    EXPECT_LE(std::abs(gsm::pendingLines(first)[0].taken - before), 5);
    const std::int64_t taken = gsm::pendingLines(first)[1].taken;
    EXPECT_EQ(gsm::nextSequence(first), std::int64_t{1});
    EXPECT_EQ(gsm::nextSequence(first), std::int64_t{2});
    ASSERT_TRUE(gsm::confirmLine(first, gsm::pendingLines(first)[0].number));
    append(file("tosend.txt"), "15 2 398\n");
    gsm::Outbox second = takeOver(); // the journal applied, outbox.txt written anew
    EXPECT_EQ(second.stream, first.stream);
    EXPECT_EQ(textsOf(gsm::pendingLines(second)), (Texts{"14 2 421", "15 2 398"}));
    EXPECT_EQ(marksOf(gsm::pendingLines(second)), (std::vector<Marks>{{2, 3}, {3, 1}}));
    EXPECT_EQ(gsm::pendingLines(second)[0].taken, taken);
    EXPECT_EQ(gsm::nextSequence(second), std::int64_t{3});
    gsm::Outbox again = takeOver(); // journalled, read back
    EXPECT_EQ(gsm::nextSequence(again), std::int64_t{4});

    ASSERT_TRUE(gsm::startNewStream(second));
    EXPECT_NE(second.stream, first.stream);
    EXPECT_EQ(marksOf(gsm::pendingLines(second)), (std::vector<Marks>{{1, 3}, {2, 1}}));
    EXPECT_EQ(gsm::nextSequence(second), std::int64_t{1});
    EXPECT_EQ(takeOver().stream, second.stream);
}

// An outbox.txt of the earlier form, its journal too, is taken over without loss.
TEST_F(Outbox, AnOutboxOfTheEarlierFormTakenOverWithoutLoss) {
    append(file("outbox.txt"), "# outbox 7: x\n13 2 417\n14 2 421\n15 2 398\n");
    append(file("outbox.done"), "# outbox 7\n3\n");
    append(file("tosend.txt"), "16 2 400\n");
    const gsm::Outbox outbox = takeOver();
    ASSERT_TRUE(outbox.usable) << outbox.cause;
    EXPECT_EQ(textsOf(gsm::pendingLines(outbox)), (Texts{"13 2 417", "15 2 398", "16 2 400"}));
    EXPECT_EQ(marksOf(gsm::pendingLines(outbox)), (std::vector<Marks>{{1, 2}, {2, 4}, {3, 1}}));
    EXPECT_NE(outbox.stream, gsm::StreamId{});
}

// What a kill between two steps leaves, and what the next take-over makes of it.
TEST_F(Outbox, WhatAKilledRunLeftIsTakenOverWithoutLoss) {
    const struct {
        const char* name;
        std::vector<std::pair<const char*, std::string>> files;
        Texts pending;
    } cases[] = {
        {"a new outbox.txt half written",
         {{"outbox.txt", "# outbox 7: x\n13 2 417\n"}, {"outbox.tmp", "# outbox 8: x\n13 2"}},
         {"13 2 417"}},
        {"tosend.txt renamed, not yet absorbed",
         {{"outbox.txt", "# outbox 7: x\n13 2 417\n"},
          {"outbox.taken", "14 2 421\n"},
          {"tosend.txt", "15 2 398\n"}},
         {"13 2 417", "14 2 421", "15 2 398"}},
        {"a journal cut in its last entry",
         {{"outbox.txt", "# outbox 7: x\n13 2 417\n14 2 421\n"},
          {"outbox.done", "# outbox 7\n2\n3"}},
         {"14 2 421"}},
        {"the journal of an outbox.txt replaced since",
         {{"outbox.txt", "# outbox 9: x\n14 2 421\n"}, {"outbox.done", "# outbox 7\n2\n"}},
         {"14 2 421"}},
        {"lines put in by hand, without a header",
         {{"outbox.txt", "13 2 417\n"}, {"outbox.done", "# outbox \n1\n"}},
         {"13 2 417"}},
    };
    for (const auto& state : cases) {
        SCOPED_TRACE(state.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& [name, bytes] : state.files)
            append(folder / name, bytes);
        const gsm::Outbox outbox = takeOver();
        ASSERT_TRUE(outbox.usable) << outbox.cause;
        EXPECT_EQ(textsOf(gsm::pendingLines(outbox)), state.pending);
        EXPECT_FALSE(fs::exists(file("outbox.tmp")));
        EXPECT_FALSE(fs::exists(file("outbox.taken")));
    }
}

// Runs that confirm lines one by one, each killed at a random moment, while a writer appends
// lines and now and then replaces the file by rename as an editor saves it. The "server" is a
// file that the run appends every line to before it journals it. No written line may be
// missing from the server and the outbox together.
TEST_F(Outbox, RunsKilledAtRandomMomentsLoseNoLine) {
    const unsigned seed = std::random_device()();
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    const fs::path server = folder / "server.log";
    const fs::path tosend = folder / "tosend.txt";
    int written = 0;
    const auto writeLines = [&](int count) {
        std::string lines;
        for (int i = 0; i < count; ++i)
            lines += "13 2 " + std::to_string(++written) + "\n";
        if (random() % 4 != 0) {
            append(tosend, lines);
            return;
        }
        const fs::path saved = folder / "tosend.new";
        std::ofstream(saved, std::ios::binary) << contentOf(tosend) << lines;
        fs::rename(saved, tosend);
    };
    const auto runOnce = [&] {
        gsm::Outbox outbox = gsm::takeOver(folder.string(), 0);
        if (!outbox.usable)
            _exit(2);
        for (const gsm::UploadLine& line : gsm::pendingLines(outbox)) {
            append(server, line.text + "\n");
            if (!gsm::confirmLine(outbox, line.number))
                _exit(3);
        }
        _exit(gsm::finishOutbox(outbox) ? 0 : 4);
    };
    int killed = 0;
    for (int run = 0; run < 60; ++run) {
        writeLines(1 + static_cast<int>(random() % 20));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            runOnce();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        writeLines(static_cast<int>(random() % 3));
        if (run % 5 != 4) // every fifth run ends by itself, its outbox compacted
            kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << status;
        killed += WIFSIGNALED(status) ? 1 : 0;
    }
    std::printf("%d lines written, %d of 60 runs killed before their end\n", written, killed);
    const gsm::Outbox last = takeOver();
    ASSERT_TRUE(last.usable) << last.cause;
    std::set<std::string> reached;
    std::istringstream sent(contentOf(server));
    for (std::string line; std::getline(sent, line);)
        reached.insert(line);
    for (const std::string& line : textsOf(gsm::pendingLines(last)))
        reached.insert(line);
    for (int line = 1; line <= written; ++line)
        EXPECT_EQ(reached.count("13 2 " + std::to_string(line)), 1u) << "line " << line;
    EXPECT_EQ(reached.size(), static_cast<std::size_t>(written)) << "a line made up";
}

} // namespace
