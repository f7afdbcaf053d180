// Replays the mail fuzz target's seed inputs, and every prefix of each,
// through the same entry function the fuzzer uses, with an empty Outbox and
// the style sheet loaded.
#include "../../../fuzz/mail_fuzz_entry.h"

#include "support/daemon_test_env.h"
#include "support/fuzz_corpus.h"

namespace {

class MailFuzzSeeds : public DaemonTest {};

TEST_F(MailFuzzSeeds, ReplayEverySeedAndPrefix) {
    g_mail_outbox = (dir_ / "Outbox").string() + "/";
    std::filesystem::create_directory(g_mail_outbox);
    load_mail_stylesheet();
    EXPECT_GE(ReplayFuzzCorpus("mail", merovane_fuzz::RunMailInput), 10);
    free_mail_stylesheet();
    g_mail_outbox.clear();
}

} // namespace
