// PMBus call-outs, the hardware-access lock and the card-control device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fakes.h"
#include "pmbus_bus.h"
#include "swd_seams.h"

// Checks the call-outs against fakes that return a preset result and keep what they were given, so
// each test compares return value, arguments and trace text. The PMBus tests use fake::bus, the
// serial PROM test fake::sse. The device tests create a temporary root and register an ioctl
// handler that shares the klm record with the test body. There the device file must appear after
// the first failed open, and the mutex must be initialised before the handler probes it.
TEST_F(HalTest, CalloutTableIsTheExportedInstance) {
    const common_callout_vft_t *t = nullptr;
    pqx7k_hal_get_common_callout_vft(&t);
    ASSERT_EQ(&common_callout_vft, t);
    EXPECT_STREQ("PMBIO Callout Function", t->name);
    EXPECT_EQ(pqx7k_pmbio_read, t->read);
    EXPECT_EQ(pqx7k_pmbio_write, t->write);
    EXPECT_EQ(pqx7k_pmbio_master_slave_read, t->master_slave_read);
}

TEST_F(HalTest, CalloutsPassThroughAndTraceOnlyFailures) {
    pmbio_dev_t dev{};
    dev.dev_ctrl_reg = 0x1234;
    char why[256] = "";
    EXPECT_EQ(0, common_callout_vft.read(reinterpret_cast<pmbio_dev *>(&dev), why, sizeof why));
    EXPECT_EQ(0, common_callout_vft.write(reinterpret_cast<pmbio_dev *>(&dev), why, sizeof why));
    EXPECT_EQ(0, common_callout_vft.master_slave_read(reinterpret_cast<pmbio_dev *>(&dev), why, sizeof why));
    // One letter per call in call order, so this also shows that each table slot reached its own
    // bus operation.
    EXPECT_EQ("rwm", fake::bus.calls);
    EXPECT_EQ("", ring_since(pqx7k_hal_vtrace_sensor, sensor_mark_));
    // From here the bus fails, and the code must come back unchanged from all three functions.
    fake::bus.rc = 16;
    EXPECT_EQ(16, pqx7k_pmbio_read(&dev, why, sizeof why));
    EXPECT_EQ(16, pqx7k_pmbio_master_slave_read(&dev, why, sizeof why));
    EXPECT_EQ(16, pqx7k_pmbio_write(&dev, why, sizeof why));
    const std::string t = ring_since(pqx7k_hal_vtrace_sensor, sensor_mark_);
    EXPECT_NE(std::string::npos, t.find("[PQX7K SENSOR ERROR]: Failure returned by pmbio read err(16)= no acknowledge"));
    EXPECT_NE(std::string::npos, t.find("[PQX7K SENSOR]: Debug Msg = ctrl 0x1234")) << t;
    EXPECT_NE(std::string::npos, t.find("Failure returned by pmbio backdoor read err(16)")) << t;
    EXPECT_NE(std::string::npos, t.find("[PQX7K SENSOR ERROR]: Debug Msg = ctrl 0x1234")) << t;
}

#ifndef SWD_ARM // no card controller on the system controller
TEST_F(HalTest, SerialPromCleanupRecordAndItsFailureTrace) {
    EXPECT_EQ(0, pqx7k_sprom_cleanup(0x11223344, 0x2A4, 3, 2));
    EXPECT_EQ(100u, fake::sse.command);
    // The record is little-endian and its order differs from the arguments: type 0x11223344, index
    // 2 as four bytes, size 0x2A4 as A4 02, then module 3. The other 21 bytes must be zero.
    const uint8_t want[32] = {0x44, 0x33, 0x22, 0x11, 2, 0, 0, 0, 0xA4, 0x02, 3};
    EXPECT_EQ(0, memcmp(want, fake::sse.record, 32));
    fake::sse.rc = 5;
    EXPECT_EQ(5, pqx7k_sprom_cleanup(1, 676, 0, 1));
    EXPECT_NE(std::string::npos,
              ring_since(pqx7k_hal_vtrace_idprom, idprom_mark_)
                  .find("sprom_cleanup_dev failure returned: err=5 (sprom_tye=1, sprom_size=676, sprom_index=1 mod_num=0)"));
}

// The card-control device answered by a handler behind the ioctl seam, in a simulation root.
namespace {
struct Klm {
    int result = 0;
    int calls = 0;
    unsigned long request = 0;
    void *cmd = nullptr;
    bool lock_held = false;
    // Null until the test has a mutex to probe; the handler then skips the lock check.
    pthread_mutex_t *lock = nullptr;
};
Klm klm;
// Trylock gives EBUSY when the mutex is already held, even by this thread, which shows the caller
// took it before the ioctl. Only a result of -1 sets errno, as a real ioctl does.
int klm_handler(const char *, unsigned long request, void *arg, void *) {
    klm.calls++;
    klm.request = request;
    auto *req = static_cast<pqx7k_klm_req_t *>(arg);
    klm.cmd = req->cmd;
    if (klm.lock) klm.lock_held = pthread_mutex_trylock(klm.lock) == EBUSY;
    if (klm.result == -1) errno = EIO;
    return klm.result;
}
} // namespace

class KlmDevice : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        char tmpl[] = "/tmp/pqx7k_klm.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        std::ofstream(root_ + "/" SWD_SIM_ROOT_MARKER).put('\n');
        // The directory starts without the device file, so the first open fails until
        // make_device() runs.
        mkdir((root_ + "/dev").c_str(), 0755);
        setenv(SWD_SIM_ROOT_ENV, root_.c_str(), 1);
        klm = Klm{};
        ASSERT_EQ(0, swd_ioctl_register(PQX7K_KLM_DEV, klm_handler, nullptr));
    }
    void TearDown() override {
        swd_ioctl_register(PQX7K_KLM_DEV, nullptr, nullptr);
        unsetenv(SWD_SIM_ROOT_ENV);
        (void)!system(("rm -rf '" + root_ + "'").c_str());
    }
    void make_device() { std::ofstream(root_ + "/dev/klm_sse").put('\0'); }
    std::string root_;
};

// One sequence: the kept descriptor lives for the process, as on a card.
TEST_F(KlmDevice, OpensLazilyKeepsDescriptorZeroAndNormalisesResults) {
    int cmd = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, pqx7k_klm_ioctl(PQX7K_KLM_SENSOR_REQ, &cmd));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("sse_lib failed to open the /dev/klm_sse"));
    EXPECT_EQ(0, klm.calls);

    // The device now opens at descriptor 0, which is a valid descriptor: it is kept, not reopened.
    make_device();
    // open() returns the lowest free number, so closing 0 makes the device land there. The copy
    // allows the original to be restored.
    int saved = dup(0);
    close(0);
    static swd_cb_t cb{}; // the library keeps its address for the process
    pthread_mutex_init(&cb.hw_access_lock, nullptr);
    pqx7k_hal_set_hw_access_lock(&cb);
    klm.lock = &cb.hw_access_lock;
    EXPECT_EQ(0, pqx7k_klm_ioctl(PQX7K_KLM_SENSOR_REQ, &cmd));
    EXPECT_EQ(1341ul, klm.request);
    EXPECT_EQ(&cmd, klm.cmd);
    EXPECT_TRUE(klm.lock_held);
    EXPECT_EQ(0, pthread_mutex_trylock(&cb.hw_access_lock)) << "lock released after the ioctl";
    // Without this unlock the next ioctl call would block on the mutex.
    pthread_mutex_unlock(&cb.hw_access_lock);
    // If this probe gets 5, the next must get 6; a reopened device would take 6 and push it to 7.
    int probe = open("/dev/null", O_RDONLY);
    EXPECT_EQ(0, pqx7k_klm_ioctl(PQX7K_KLM_SENSOR_REQ, &cmd));
    int probe2 = open("/dev/null", O_RDONLY);
    EXPECT_EQ(probe + 1, probe2) << "a second call opened another descriptor";
    close(probe);
    close(probe2);

    klm.result = -5;
    // Cleared so that the 5 can only come from turning the result -5 into -1 plus errno.
    errno = 0;
    EXPECT_EQ(-1, pqx7k_klm_ioctl(PQX7K_KLM_SENSOR_REQ, &cmd));
    EXPECT_EQ(5, errno);
    klm.result = -1;
    EXPECT_EQ(-1, pqx7k_klm_ioctl(PQX7K_KLM_SENSOR_REQ, &cmd));
    EXPECT_EQ(EIO, errno);
    // Two successes and two failures; the attempt without a device never reached the handler.
    EXPECT_EQ(4, klm.calls);
    // dup2 closes the device at descriptor 0, so this must follow the last ioctl.
    dup2(saved, 0);
    close(saved);
}
#endif
