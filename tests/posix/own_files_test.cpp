// The proof of a run's own files: a file of the program's naming is provably a basis of a run
// only while it holds exactly the bytes its mark or the run record says; any other write to it
// since, or a mark or record that is not the program's, proves nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../common/run_program.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/unique_fd.h"

namespace {

const std::string NAME = "orthoshim.ini";
const std::string ENTRY = ".orthoshim.ini.orthoshim-init-Ab12Cd.tmp";
const std::string RECORD = ".orthoshim.ini.orthoshim-init-lock";
const std::string BASIS = "[App]\r\nkey=old\r\n";
constexpr const char* MARK = "user.orthoshim-init";

enum class proof { mark, record, made_record, none };
enum class after { nothing, appended, same_size_changed, emptied };

struct proof_case {
    const char* name;
    proof how;
    after then;
    bool basis;  // is_proven_basis
    bool own;    // is_proven_own
};

void PrintTo(const proof_case& c, std::ostream* os) { *os << c.name; }

const proof_case PROOF_CASES[] = {
    {"MarkedUnchanged", proof::mark, after::nothing, true, true},
    {"MarkedThenAppendedTo", proof::mark, after::appended, false, false},
    {"MarkedThenRewrittenSameSize", proof::mark, after::same_size_changed, false, false},
    {"MarkedThenEmptied", proof::mark, after::emptied, false, false},
    {"RecordedUnchanged", proof::record, after::nothing, true, true},
    {"RecordedThenAppendedTo", proof::record, after::appended, false, false},
    {"RecordedThenRewrittenSameSize", proof::record, after::same_size_changed, false, false},
    // A new file the run made: its own whatever it holds, but never a basis.
    {"MadeRecorded", proof::made_record, after::appended, false, true},
    {"Unproven", proof::none, after::nothing, false, false},
};

class OwnFiles : public ::testing::TestWithParam<proof_case> {
protected:
    void SetUp() override {
        dir_path = make_temp_directory();
        ASSERT_FALSE(dir_path.empty());
        dir.reset(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        writer_run.fs = profile_of(dir.get());
        ASSERT_TRUE(dir);
    }
    void TearDown() override { remove_tree(dir_path); }

    std::string path(const std::string& name) const { return dir_path + "/" + name; }
    unique_fd open_entry() const { return unique_fd(open(path(ENTRY).c_str(), O_RDONLY | O_CLOEXEC)); }

    std::string dir_path;
    unique_fd dir;
    run_state writer_run;
};

TEST_P(OwnFiles, ProvenOnlyWhileTheBytesAreThoseRecorded) {
    const proof_case& c = GetParam();
    write_file(path(ENTRY), BASIS);
    {
        const unique_fd fd = open_entry();
        ASSERT_TRUE(fd);
        switch (c.how) {
        case proof::mark: ASSERT_TRUE(mark_basis(writer_run, fd.get(), BASIS)) << "no extended attributes here"; break;
        case proof::record: record_own_name(writer_run, dir.get(), NAME, ENTRY, record_kind::basis, BASIS); break;
        case proof::made_record: record_own_name(writer_run, dir.get(), NAME, ENTRY, record_kind::made, ""); break;
        case proof::none: break;
        }
    }
    switch (c.then) {
    case after::nothing: break;
    case after::appended: write_file(path(ENTRY), BASIS + "[Theirs]\r\n"); break;
    case after::same_size_changed: write_file(path(ENTRY), "[App]\r\nkey=NEW\r\n"); break;
    case after::emptied: write_file(path(ENTRY), ""); break;
    }
    const unique_fd fd = open_entry();
    ASSERT_TRUE(fd);
    EXPECT_EQ(is_proven_basis(dir.get(), NAME, ENTRY, fd.get()), c.basis);
    EXPECT_EQ(is_proven_own(dir.get(), NAME, ENTRY, fd.get()), c.own);
}

INSTANTIATE_TEST_SUITE_P(Proofs, OwnFiles, ::testing::ValuesIn(PROOF_CASES),
                         [](const ::testing::TestParamInfo<proof_case>& param) {
                             return std::string(param.param.name);
                         });

// The record names one entry: another name of the naming is not proven by it, nor is a basis
// whose line came before a later made line of the same entry taken for the new file's.
TEST_F(OwnFiles, ARecordProvesOnlyTheNameItNames) {
    write_file(path(ENTRY), BASIS);
    record_own_name(writer_run, dir.get(), NAME, ".orthoshim.ini.orthoshim-init-Zz99Zz.tmp", record_kind::basis, BASIS);
    const unique_fd fd = open_entry();
    EXPECT_FALSE(is_proven_basis(dir.get(), NAME, ENTRY, fd.get()));
    EXPECT_FALSE(is_proven_own(dir.get(), NAME, ENTRY, fd.get()));
}

// A mark that is not a basis mark (the new file's, or anyone's) proves no basis, and the record
// is not asked then.
TEST_F(OwnFiles, AnotherMarkProvesNoBasis) {
    write_file(path(ENTRY), BASIS);
    ASSERT_EQ(setxattr(path(ENTRY).c_str(), MARK, "temporary", 9, 0), 0) << std::strerror(errno);
    record_own_name(writer_run, dir.get(), NAME, ENTRY, record_kind::basis, BASIS);
    const unique_fd fd = open_entry();
    EXPECT_FALSE(is_proven_basis(dir.get(), NAME, ENTRY, fd.get()));
}

// A file of the record's name that holds anything but record lines is not the program's: never
// written, read as a record, nor removed.
TEST_F(OwnFiles, AForeignFileOfTheRecordsNameIsLeftAlone) {
    const std::string theirs = "basis 16 nonsense " + ENTRY + "\nnot a record line\n";
    write_file(path(RECORD), theirs);
    write_file(path(ENTRY), BASIS);
    record_own_name(writer_run, dir.get(), NAME, ENTRY, record_kind::basis, BASIS);
    const unique_fd fd = open_entry();
    EXPECT_FALSE(is_proven_basis(dir.get(), NAME, ENTRY, fd.get()));
    clear_record(writer_run, dir.get(), NAME);
    EXPECT_EQ(read_file(path(RECORD)), theirs);
}

TEST_F(OwnFiles, ClearingTheRecordRemovesItAndItsProof) {
    write_file(path(ENTRY), BASIS);
    record_own_name(writer_run, dir.get(), NAME, ENTRY, record_kind::basis, BASIS);
    ASSERT_TRUE(path_exists(path(RECORD)));
    clear_record(writer_run, dir.get(), NAME);
    EXPECT_FALSE(path_exists(path(RECORD)));
    const unique_fd fd = open_entry();
    EXPECT_FALSE(is_proven_basis(dir.get(), NAME, ENTRY, fd.get()));
}

TEST_F(OwnFiles, RemovingTheMarkRemovesTheProof) {
    write_file(path(ENTRY), BASIS);
    const unique_fd fd = open_entry();
    ASSERT_TRUE(mark_basis(writer_run, fd.get(), BASIS));
    remove_mark(fd.get());
    char value[8];
    EXPECT_EQ(fgetxattr(fd.get(), MARK, value, sizeof value), -1);
    EXPECT_FALSE(is_proven_basis(dir.get(), NAME, ENTRY, fd.get()));
}

}  // namespace
