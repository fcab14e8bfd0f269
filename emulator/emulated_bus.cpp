/*
 * Emulates a USB bus of HID units in a umockdev testbed. PlugIn gives each Device sysfs entries, a
 * udev database entry and a pseudo-terminal as its /dev node. umockdev passes the host's ioctls
 * and writes on that node to HandleIoctl and HandleWrite, which answer from the device's fields
 * and feed reports to its BootloaderModel. The constructor lays out what the Scenario asks for.
 * PlugInitial and StartClock plug devices and schedule timed events on the GLib main context
 * through After, while HandleWrite fires block-triggered faults and unplugs. Conclude and
 * ConcludeUnits turn each model's record into verdicts.
 */
#include "emulator/emulated_bus.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <umockdev.h>

#include "emulator/udev_db.h"
#include "firmware/firmware_image.h"
#include "protocol/update_report.h"

namespace lumo::emulator {

namespace {

// The major number of every emulated hidraw node, used in its sysfs dev attribute, its udev
// properties and its udev database entry; minors come from a counter.
constexpr int kHidrawMajor = 247;
// The sysfs path of the root hub that PlugIn creates on first use; each device's USB entry hangs
// directly below it, named by its port.
constexpr const char* kRootHub = "/sys/devices/pci0000:00/0000:00:14.0/usb1";

// Report ID 1: an input report and an output report of these lengths (report ID included, as
// Windows counts them), vendor-defined. The unit's own are 3 and 63.
std::vector<std::uint8_t> OrvelDescriptor(std::uint32_t input_bytes = 3,
                                          std::uint32_t output_bytes = 63) {
    // Report Count is one byte and excludes the report ID, so lengths from 1 to 256 fit; e.g. the
    // defaults 3 and 63 give counts 2 and 62.
    return {
        0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
        0x85, 0x01,        //   Report ID (1)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x09, 0x02,        //   Usage (2)
        0x95, static_cast<std::uint8_t>(input_bytes - 1),   //   Report Count
        0x81, 0x02,        //   Input (Data, Var, Abs)
        0x09, 0x03,        //   Usage (3)
        0x95, static_cast<std::uint8_t>(output_bytes - 1),  //   Report Count
        0x91, 0x02,        //   Output (Data, Var, Abs)
        0xC0,              // End Collection
    };
}

// A plain boot keyboard without LEDs: the unrelated device.
const std::vector<std::uint8_t> kKeyboardDescriptor = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65,
    0x81, 0x00, 0xC0,
};

// The one reply a unit sends, written into the pty master when the model asks for an answer; any
// bytes not listed are zero.
const std::uint8_t kReply[UPDATE_REPLY_SIZE] = {UPDATE_REPORT_ID, UPDATE_CMD_START, 0x00};

// Four zero-padded hex digits, e.g. 0x46D gives "046d" or "046D"; sysfs attributes take the lower
// form, MODALIAS and the HID name the upper.
std::string Hex4(std::uint16_t v, bool upper) {
    char buf[8];
    std::snprintf(buf, sizeof buf, upper ? "%04X" : "%04x", v);
    return buf;
}

// Builds the NULL-terminated gchar* arrays that umockdev expects from the name/value vectors. The
// vectors are taken by value, so their data() pointers stay valid through the call. Returns the
// new sysfs path, or empty where umockdev gave none; PlugIn treats empty as a testbed error.
std::string AddDevice(UMockdevTestbed* tb, const char* subsystem, const std::string& name,
                      const char* parent, std::vector<std::string> attrs,
                      std::vector<std::string> props) {
    std::vector<gchar*> a, p;
    for (auto& s : attrs) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : props) p.push_back(s.data());
    p.push_back(nullptr);
    gchar* path = umockdev_testbed_add_devicev(tb, subsystem, name.c_str(), parent, a.data(), p.data());
    std::string out = path ? path : "";
    g_free(path);
    return out;
}

// A handler knows its node by minor number, looked up under the bus's mutex: a node can be
// released while umockdev's worker thread is about to call in for it.
struct NodeLink {
    EmulatedBus* bus;
    // The key into nodes_ rather than a Node pointer: once ReleaseNode has erased the node, the
    // lookup finds nothing and the call is answered ENODEV.
    int minor;
};

// A signal trampoline run on umockdev's worker thread with the NodeLink attached at connection;
// the bus does the node lookup under its mutex.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* link = static_cast<NodeLink*>(data);
    return link->bus->HandleIoctl(link->minor, client);
}

gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* link = static_cast<NodeLink*>(data);
    return link->bus->HandleWrite(link->minor, client);
}

// The destroy notify of g_signal_connect_data: each NodeLink is freed when its connection is
// disconnected in ReleaseNode.
void FreeLink(gpointer data, GClosure*) { delete static_cast<NodeLink*>(data); }

// How many of a stream's units not delivered its verdict names.
constexpr std::size_t kMissedNamed = 5;

// Copies `bytes` into the client's buffer that the ioctl argument points to.
bool CopyOut(UMockdevIoctlClient* client, const void* bytes, std::size_t n) {
    // Resolves the ioctl argument as n bytes of client memory. A failed resolve frees its GError
    // and returns false, so the caller can complete with an error.
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* err = nullptr;
    UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(arg, 0, n, &err);
    if (!buf) {
        if (err) g_error_free(err);
        return false;
    }
    std::memcpy(buf->data, bytes, n);
    umockdev_ioctl_data_unref(buf);
    return true;
}

// Serves the variable-length string ioctls. At most len bytes are copied, terminator included, and
// the count is the ioctl result. E.g. "abc" with len 2 copies "ab" unterminated and returns 2,
// while len 10 copies 4 bytes. A len of 0 completes with 0; a bad buffer gives EFAULT.
void CopyString(UMockdevIoctlClient* client, const std::string& s, std::size_t len) {
    const std::size_t n = std::min(len, s.size() + 1);
    if (n == 0) {
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    if (!CopyOut(client, s.c_str(), n)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
}

}  // namespace

// One pending After call, allocated there and freed by RunTimed once it has run.
struct EmulatedBus::Timed {
    EmulatedBus* bus;
    void (*fn)(EmulatedBus*, void*);
    void* arg;
};

// Device 1 (main_) takes the scenario's port and serial or the defaults. Device 2 carries the
// other product on 1-2, device 3 is the unrelated keyboard on 1-3 and is given no model here, and
// extra units are numbered from 4 in scenario order.
EmulatedBus::EmulatedBus(UMockdevTestbed* testbed, BusOptions options, Scenario scenario)
    : testbed_(testbed), options_(options), scenario_(std::move(scenario)) {
    // The serial defaults and the second device's product both follow the main product.
    const bool variant = options_.product == kVariantProduct;
    main_.number = 1;
    main_.port = scenario_.device_port.value_or("1-1");
    main_.vendor = kOrvelVendor;
    main_.product = options_.product;
    main_.name = "Orvel Orvel-M8 Bootloader";
    main_.serial = scenario_.device_serial.value_or(variant ? "M8V-000101" : "M8P-000101");
    main_.descriptor = OrvelDescriptor(scenario_.input_report_bytes.value_or(3),
                                       scenario_.output_report_bytes.value_or(63));
    main_.model = ModelFor(variant);

    second_.number = 2;
    second_.port = "1-2";
    second_.vendor = kOrvelVendor;
    second_.product = variant ? kPrimaryProduct : kVariantProduct;
    second_.name = main_.name;
    second_.serial = variant ? "M8P-000202" : "M8V-000202";
    second_.descriptor = OrvelDescriptor();
    // The second device carries the built-in image of its own product and never options_.image,
    // unlike the units made by ModelFor.
    second_.model = std::make_unique<BootloaderModel>(
        variant ? g_firmwarePrimary.bytes() : g_firmwareVariant.bytes(),
        variant ? "primary" : "variant");

    unrelated_.number = 3;
    unrelated_.port = "1-3";
    unrelated_.vendor = 0x046D;
    unrelated_.product = 0xC31C;
    unrelated_.name = "Generic USB Keyboard";
    unrelated_.serial = "";
    unrelated_.descriptor = kKeyboardDescriptor;

    for (const ExtraUnit& wanted : scenario_.units) {
        auto unit = std::make_unique<Device>();
        // Numbered 4, 5 and on in scenario order; stream units continue after these in
        // PlugStreamUnit.
        unit->number = static_cast<int>(4 + units_.size());
        unit->unit = wanted.name;
        unit->port = wanted.port;
        unit->vendor = kOrvelVendor;
        unit->product = wanted.variant ? kVariantProduct : kPrimaryProduct;
        unit->name = main_.name;
        unit->serial = wanted.serial;
        unit->descriptor = OrvelDescriptor();
        unit->model = ModelFor(wanted.variant);
        unit->never_answers_start = wanted.never_answers_start;
        units_.push_back(std::move(unit));
    }

    // Two devices on one port would share their sysfs entries. With a stream, device 1 is
    // never plugged in.
    std::vector<std::string> ports;
    // Only ports that can be occupied are collected: the stream's slots in place of device 1's
    // port, device 2's and the unrelated device's only when the scenario uses them, each extra
    // unit's port and each replug port.
    if (scenario_.stream) {
        ports = scenario_.stream->ports;
        stream_slots_.resize(ports.size());
    } else {
        ports.push_back(main_.port);
    }
    if (scenario_.second_device) ports.push_back(second_.port);
    if (scenario_.unrelated_at_start || !scenario_.unrelated.empty())
        ports.push_back(unrelated_.port);
    for (const auto& unit : units_) ports.push_back(unit->port);
    for (const Unplug& u : scenario_.unplugs) {
        if (!u.replug_port.empty()) ports.push_back(u.replug_port);
    }
    // Sorting brings equal ports together so adjacent_find sees any duplicate; e.g. 1-1, 1-2, 1-2
    // records "two devices on port 1-2". The bus is still built, but PlugInitial plugs nothing
    // while the error is set.
    std::sort(ports.begin(), ports.end());
    if (const auto twice = std::adjacent_find(ports.begin(), ports.end()); twice != ports.end())
        testbed_error_ = "two devices on port " + *twice;

    // One used flag per fault, unplug and extra unit, so that each triggers at most once.
    fault_used_.assign(scenario_.faults.size(), false);
    unplug_used_.assign(scenario_.unplugs.size(), false);
    unit_plug_used_.assign(scenario_.units.size(), false);
}

// Only the pty masters of nodes still held are closed here.
EmulatedBus::~EmulatedBus() {
    for (auto& [minor, n] : nodes_)
        if (n->master_fd >= 0) close(n->master_fd);
}

// options_.image replaces the built-in image only for units of the main product's kind; e.g. with
// a variant main product, a primary extra unit still gets the built-in primary image.
std::unique_ptr<BootloaderModel> EmulatedBus::ModelFor(bool variant) const {
    if (!options_.image.empty() && variant == (options_.product == kVariantProduct))
        return std::make_unique<BootloaderModel>(options_.image, options_.image_name);
    return std::make_unique<BootloaderModel>(
        variant ? g_firmwareVariant.bytes() : g_firmwarePrimary.bytes(),
        variant ? "variant" : "primary");
}

// Milliseconds since StartClock's time point, and 0 before it, so every log line written before
// the start reads 0.000.
double EmulatedBus::NowMs() const {
    if (!clock_started_) return 0.0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
        .count();
}

// Writes one space-separated line per event to the transcript. The line holds the time, the device
// number or 0, the node name taken after the last '/' (e.g. "hidraw0") or '-', then kind, block,
// status and an optional detail. With verbose set, the same goes to stderr, except data events.
void EmulatedBus::Log(const Device* d, const Node* n, const std::string& kind,
                      const std::string& block, const std::string& status,
                      const std::string& detail) {
    std::string node = n ? n->devnode.substr(n->devnode.rfind('/') + 1) : "-";
    if (options_.transcript) {
        std::fprintf(options_.transcript, "%.3f %d %s %s %s %s%s%s\n", NowMs(), d ? d->number : 0,
                     node.c_str(), kind.c_str(), block.c_str(), status.c_str(),
                     detail.empty() ? "" : " ", detail.c_str());
        std::fflush(options_.transcript);
    }
    if (options_.verbose && kind != "data")
        std::fprintf(stderr, "emulator: %.3f ms device %d %s %s %s %s %s\n", NowMs(),
                     d ? d->number : 0, node.c_str(), kind.c_str(), block.c_str(),
                     status.c_str(), detail.c_str());
}

// Returns G_SOURCE_REMOVE, so each scheduled call runs once; the Timed record is freed after fn
// returns.
int EmulatedBus::RunTimed(void* data) {
    auto* t = static_cast<Timed*>(data);
    t->fn(t->bus, t->arg);
    delete t;
    return G_SOURCE_REMOVE;
}

// fn runs on whichever thread drives the default main context, not the caller's, so arg must stay
// valid until then.
void EmulatedBus::After(std::uint32_t ms, void (*fn)(EmulatedBus*, void*), void* arg) {
    auto* t = new Timed{this, fn, arg};
    // The default main context is driven by the main thread; attaching is thread-safe.
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &EmulatedBus::RunTimed, t, nullptr);
}

std::string EmulatedBus::TestbedRoot() {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string out = root ? root : "";
    g_free(root);
    return out;
}

// A device that already has a node is left as it is. Otherwise this builds the root hub once, then
// the USB device, interface and HID entries, attaches the handler, creates the pty node and its
// udev database entry, and adds the hidraw entry last. Errors keep only the first in
// testbed_error_, and the plug carries on.
void EmulatedBus::PlugIn(Device& d) {
    std::lock_guard lock(mutex_);
    if (d.node) return;
    if (!root_hub_made_) {
        AddDevice(testbed_, "usb", "pci0000:00/0000:00:14.0/usb1", nullptr,
                  {"idVendor", "1d6b", "idProduct", "0002", "busnum", "1", "devnum", "1",
                   "product", "xHCI Host Controller", "speed", "480"},
                  {"DEVTYPE", "usb_device", "PRODUCT", "1d6b/2/606", "BUSNUM", "001", "DEVNUM",
                   "001", "DRIVER", "usb"});
        root_hub_made_ = true;
    }
    auto node = std::make_unique<Node>();
    Node* n = node.get();
    n->device = &d;
    const std::string vid = Hex4(d.vendor, false), pid = Hex4(d.product, false);
    const std::string VID = Hex4(d.vendor, true), PID = Hex4(d.product, true);
    const std::string& port = d.port;
    // substr(2) drops the bus prefix, e.g. port "1-2" gives "usb-0000:00:14.0-2/input0";
    // HIDIOCGRAWPHYS builds the same string.
    const std::string phys = "usb-0000:00:14.0-" + port.substr(2) + "/input0";
    // The devnum, minor and HID sequence counters only grow, so a replugged device gets a new node
    // name and new numbers.
    const int devnum = next_devnum_++;
    const int minor = next_hidraw_++;
    const int seq = next_hid_seq_++;
    char devnum_s[8], seq_s[8];
    std::snprintf(devnum_s, sizeof devnum_s, "%03d", devnum);
    std::snprintf(seq_s, sizeof seq_s, "%04X", seq);
    // Leading zeros are dropped from each id, e.g. vendor 0x046d and product 0xc31c give
    // "46d/c31c/100".
    const std::string product_prop = vid.substr(vid.find_first_not_of('0')) + "/" +
                                     pid.substr(pid.find_first_not_of('0')) + "/100";

    // A device without a serial gets bMaxPower in the slot of the serial attribute, so its sysfs
    // entry has no serial file.
    n->usb = AddDevice(testbed_, "usb", port, kRootHub,
                       {"idVendor", vid, "idProduct", pid, "bcdDevice", "0100", "busnum", "1",
                        "devnum", std::to_string(devnum), "manufacturer", "Orvel",
                        "product", d.name, d.serial.empty() ? "bMaxPower" : "serial",
                        d.serial.empty() ? "100mA" : d.serial, "speed", "12",
                        "bNumInterfaces", " 1", "bConfigurationValue", "1",
                        "bDeviceClass", "00"},
                       {"DEVTYPE", "usb_device", "DRIVER", "usb", "PRODUCT", product_prop,
                        "TYPE", "0/0/0", "BUSNUM", "001", "DEVNUM", devnum_s});
    n->interface = AddDevice(testbed_, "usb", port + ":1.0", n->usb.c_str(),
                             {"bInterfaceNumber", "00", "bInterfaceClass", "03",
                              "bInterfaceSubClass", "00", "bInterfaceProtocol", "00",
                              "bAlternateSetting", " 0", "bNumEndpoints", "02"},
                             {"DEVTYPE", "usb_interface", "DRIVER", "usbhid", "PRODUCT",
                              product_prop, "TYPE", "0/0/0", "INTERFACE", "3/0/0", "MODALIAS",
                              "usb:v" + VID + "p" + PID + "d0100dc00dsc00dp00ic03isc00ip00in00"});
    // E.g. vendor 046D, product C31C and sequence 3 give "0003:046D:C31C.0003".
    const std::string hid_name = "0003:" + VID + ":" + PID + "." + seq_s;
    n->hid = AddDevice(testbed_, "hid", hid_name, n->interface.c_str(), {},
                       {"DRIVER", "hid-generic", "HID_ID", "0003:0000" + VID + ":0000" + PID,
                        "HID_NAME", d.name, "HID_PHYS", phys, "HID_UNIQ", d.serial, "MODALIAS", "hid:b0003g0001v0000" + VID + "p0000" + PID});
    umockdev_testbed_set_attribute_binary(testbed_, n->hid.c_str(), "report_descriptor",
                                          d.descriptor.data(),
                                          static_cast<gint>(d.descriptor.size()));
    const std::string raw_name = "hidraw" + std::to_string(minor);
    n->devnode = "/dev/" + raw_name;

    // The handler comes first, then the node, then the hidraw entry in sysfs: a host that
    // finds the entry (by enumerating or from the "add" event) and opens the node at once
    // must find umockdev's handler there, or its ioctls fail and its writes bypass the device.
    n->handler = umockdev_ioctl_base_new();
    // Each link goes with its signal connection.
    n->ioctl_signal = g_signal_connect_data(n->handler, "handle-ioctl", G_CALLBACK(OnIoctl),
                                            new NodeLink{this, minor}, FreeLink, GConnectFlags{});
    n->write_signal = g_signal_connect_data(n->handler, "handle-write", G_CALLBACK(OnWrite),
                                            new NodeLink{this, minor}, FreeLink, GConnectFlags{});
    GError* err = nullptr;
    // A failed attach is only recorded as the first testbed error; the plug continues.
    if (!umockdev_testbed_attach_ioctl(testbed_, n->devnode.c_str(), n->handler, &err)) {
        if (testbed_error_.empty())
            testbed_error_ = "cannot attach to " + n->devnode + ": " + (err ? err->message : "?");
        if (err) g_error_free(err);
    }

    // The node: a pseudo-terminal whose far end the device keeps. Replies go in there; the
    // host's writes and ioctls come to the handler.
    int master = -1, slave = -1;
    char pts[256] = {};
    // The slave end is closed at once, because the host reaches the pty through the symlink at
    // /dev/hidrawN under the testbed root. The master is made raw so reply bytes pass unchanged,
    // and non-blocking so that writing a reply does not block the handler.
    if (openpty(&master, &slave, pts, nullptr, nullptr) == 0) {
        termios tio{};
        tcgetattr(master, &tio);
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
        close(slave);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        const std::string dev_dir = std::string(root) + "/dev";
        const std::string link_path = std::string(root) + n->devnode;
        g_free(root);
        g_mkdir_with_parents(dev_dir.c_str(), 0755);
        if (symlink(pts, link_path.c_str()) != 0 && testbed_error_.empty())
            testbed_error_ = "cannot create " + n->devnode + ": " + std::strerror(errno);
        n->master_fd = master;
    } else if (testbed_error_.empty()) {
        testbed_error_ = std::string("openpty failed: ") + std::strerror(errno);
    }

    // udev has processed the node (its database entry written, access granted) before any
    // listener hears of it, as on a real system: the entry comes before the sysfs entry,
    // whose creation already sends an "add".
    n->minor = minor;
    if (!WriteUdevDbEntry(TestbedRoot(), kHidrawMajor, static_cast<unsigned>(minor)) &&
        testbed_error_.empty())
        testbed_error_ = "cannot write the udev database entry of " + n->devnode;
    const std::string majmin = std::to_string(kHidrawMajor) + ":" + std::to_string(minor);
    n->hidraw = AddDevice(testbed_, "hidraw", "hidraw/" + raw_name, n->hid.c_str(),
                          {"dev", majmin},
                          {"DEVNAME", n->devnode, "MAJOR", std::to_string(kHidrawMajor),
                           "MINOR", std::to_string(minor)});

    // An empty path means AddDevice failed at that level.
    if (n->usb.empty() || n->interface.empty() || n->hid.empty() || n->hidraw.empty())
        if (testbed_error_.empty()) testbed_error_ = "cannot add the sysfs entries of " + n->devnode;

    // The node becomes reachable through its device and its minor only now, after all its entries
    // exist. The "add" events then go out parent first.
    d.node = n;
    nodes_.emplace(minor, std::move(node));
    for (const std::string* p : {&n->usb, &n->interface, &n->hid, &n->hidraw})
        umockdev_testbed_uevent(testbed_, p->c_str(), "add");
    Log(&d, n, "plug", "-", "ok", hid_name + " " + VID + ":" + PID);
}

// Marks the node gone so that late ioctls and writes get ENODEV. It then drops the udev database
// entry, sends "remove" events, hangs up the pty, detaches the handler, deletes the sysfs entries
// and unlinks the node. The Node itself stays in nodes_ until ReleaseNode, which here only
// PullStreamUnit calls.
void EmulatedBus::PullOut(Device& d, const char* why) {
    std::lock_guard lock(mutex_);
    Node* n = d.node;
    if (!n) return;
    n->gone = true;
    d.node = nullptr;
    RemoveUdevDbEntry(TestbedRoot(), kHidrawMajor, static_cast<unsigned>(n->minor));
    // As the kernel does: children first, while their sysfs entries still exist.
    for (const std::string* p : {&n->hidraw, &n->hid, &n->interface, &n->usb})
        umockdev_testbed_uevent(testbed_, p->c_str(), "remove");
    if (n->master_fd >= 0) {
        close(n->master_fd);  // the host's end hangs up
        n->master_fd = -1;
    }
    umockdev_testbed_detach_ioctl(testbed_, n->devnode.c_str(), nullptr);
    for (const std::string* p : {&n->hidraw, &n->hid, &n->interface, &n->usb})
        umockdev_testbed_remove_device(testbed_, p->c_str());
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    unlink((std::string(root) + n->devnode).c_str());
    g_free(root);
    Log(&d, n, "unplug", "-", "ok", why);
}

// Disconnecting both signals frees their NodeLinks through FreeLink. Erasing the entry destroys
// the Node, so a later call for its minor gets ENODEV.
void EmulatedBus::ReleaseNode(Node* n) {
    // Called with the mutex held, after PullOut: the node is detached and its entries are gone.
    g_signal_handler_disconnect(n->handler, n->ioctl_signal);
    g_signal_handler_disconnect(n->handler, n->write_signal);
    g_object_unref(n->handler);
    nodes_.erase(n->minor);
}

// Creates the next stream unit in an empty slot and plugs it in; a full slot, or a stream whose
// count has been reached, does nothing. Units are numbered from 1 in plug order, and their device
// numbers continue after the extra units, e.g. with two extra units stream unit 1 is device 6.
void EmulatedBus::PlugStreamUnit(std::size_t slot) {
    std::lock_guard lock(mutex_);
    const UnitStream& stream = *scenario_.stream;
    if (stream_plugged_ >= stream.count || stream_slots_[slot]) return;
    const std::uint32_t n = ++stream_plugged_;
    const bool variant = options_.product == kVariantProduct;
    auto unit = std::make_unique<Device>();
    unit->number = static_cast<int>(4 + units_.size() + n - 1);
    unit->unit = "#" + std::to_string(n);
    unit->port = stream.ports[slot];
    unit->vendor = kOrvelVendor;
    unit->product = options_.product;
    unit->name = main_.name;
    unit->serial = StreamSerial(stream, n, variant);
    unit->descriptor = OrvelDescriptor();
    unit->model = ModelFor(variant);
    unit->stream_number = n;
    unit->stream_slot = slot;
    stream_slots_[slot] = std::move(unit);
    PlugIn(*stream_slots_[slot]);
}

// The unit leaves its slot before it is pulled, and its node is read first because PullOut clears
// unit->node. Its model's verdict is then tallied and printed, and the next unit is scheduled for
// the same slot after plug_after_ms. The Device is destroyed on return, after ReleaseNode.
void EmulatedBus::PullStreamUnit(std::size_t slot) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<Device> unit = std::move(stream_slots_[slot]);
    if (!unit) return;
    Node* n = unit->node;
    PullOut(*unit, "pulled out after its update");
    if (n) ReleaseNode(n);
    const Verdict verdict = unit->model->Conclude();
    stream_tally_.Add(*unit, verdict);
    if (options_.progress) {
        std::fprintf(options_.progress, "unit %u %s (%s, %s)\n", unit->stream_number,
                     verdict.outcome == Outcome::Delivered ? "delivered" : "not delivered",
                     unit->port.c_str(), verdict.text.c_str());
        std::fflush(options_.progress);
    }
    // The slot index travels in the void* itself, so nothing is allocated for it.
    After(scenario_.stream->plug_after_ms, [](EmulatedBus* bus, void* at) {
        bus->PlugStreamUnit(reinterpret_cast<std::uintptr_t>(at));
    }, reinterpret_cast<void*>(std::uintptr_t{slot}));
}

// A delivered unit is only counted. Any other raises the flag for its outcome, and the first
// kMissedNamed such units are named with port, serial where known, and verdict text.
void EmulatedBus::StreamTally::Add(const Device& unit, const Verdict& verdict) {
    if (verdict.outcome == Outcome::Delivered) {
        ++delivered;
        return;
    }
    ++not_delivered;
    failed = failed || verdict.outcome == Outcome::Failed;
    interrupted = interrupted || verdict.outcome == Outcome::Interrupted;
    if (missed.size() < kMissedNamed)
        missed.push_back("unit " + std::to_string(unit.stream_number) + " (" + unit.port +
                         (unit.serial.empty() ? "" : ", " + unit.serial) + "): " + verdict.text);
}

// Works on a copy of the tally, so concluding the units still plugged in leaves the running tally
// as it is. The result is Delivered only when all stream.count units were plugged and delivered;
// otherwise Failed beats Interrupted beats NoUpdate. E.g. count 10 with 7 delivered, 2 interrupted
// and 1 never plugged gives "interrupted: 7 of 10 units delivered byte for byte", the two named
// units, then "1 never plugged in".
Verdict EmulatedBus::StreamVerdict() {
    const UnitStream& stream = *scenario_.stream;
    // The units still plugged in count as they stand; those never plugged in as missing.
    StreamTally tally = stream_tally_;
    for (const auto& unit : stream_slots_)
        if (unit) tally.Add(*unit, unit->model->Conclude());
    const std::uint32_t never = stream.count - stream_plugged_;
    const std::string of = std::to_string(tally.delivered) + " of " +
                           std::to_string(stream.count) + " units";
    if (tally.not_delivered == 0 && never == 0) {
        const bool variant = options_.product == kVariantProduct;
        const std::string image = !options_.image.empty() ? options_.image_name
                                  : variant               ? "variant"
                                                          : "primary";
        return {Outcome::Delivered, "delivered byte for byte: " + of + " (" + image + " image, " +
                                        std::to_string(ModelFor(variant)->BlockCount()) +
                                        " blocks)"};
    }
    const Outcome outcome = tally.failed        ? Outcome::Failed
                            : tally.interrupted ? Outcome::Interrupted
                                                : Outcome::NoUpdate;
    std::string text = std::string(outcome == Outcome::Failed        ? "failed"
                                   : outcome == Outcome::Interrupted ? "interrupted"
                                                                     : "no update") +
                       ": " + of + " delivered byte for byte";
    for (const std::string& m : tally.missed) text += "; " + m;
    // Units beyond the named ones are only counted.
    if (tally.not_delivered > tally.missed.size())
        text += "; " + std::to_string(tally.not_delivered - tally.missed.size()) +
                " more not delivered";
    if (never > 0) text += "; " + std::to_string(never) + " never plugged in";
    return {outcome, text};
}

// Plugs what is present from the start: every stream slot, or else device 1 unless it has a plug
// time; device 2 and the unrelated device where asked; and each extra unit with neither a plug
// time nor a block trigger. Timed plugs are left to StartClock and block triggers to HandleWrite.
void EmulatedBus::PlugInitial() {
    // A bus that cannot be built (two devices on one port) is reported, not half built.
    if (!TestbedError().empty()) return;
    if (scenario_.stream) {
        for (std::size_t slot = 0; slot < stream_slots_.size(); ++slot) PlugStreamUnit(slot);
    } else if (!scenario_.plug_in_ms) {
        PlugIn(main_);
    }
    if (scenario_.second_device && !scenario_.second_device_ms) PlugIn(second_);
    if (scenario_.unrelated_at_start) PlugIn(unrelated_);
    for (std::size_t i = 0; i < units_.size(); ++i)
        if (!scenario_.units[i].plug_in_ms && !scenario_.units[i].plug_in_after_block)
            PlugIn(*units_[i]);
}

// An unplug without a unit name targets device 1. A name that matches no extra unit gives null,
// and that unplug never fires.
Device* EmulatedBus::Target(const Unplug& u) {
    if (u.unit.empty()) return &main_;
    for (const auto& unit : units_)
        if (unit->unit == u.unit) return unit.get();
    return nullptr;
}

void EmulatedBus::ScheduleUnplug(Device& d, const Unplug& u) {
    // Called with the mutex held, possibly on umockdev's worker thread in the middle of a
    // write; the node already refuses writes. By default the device goes at once, so that the
    // "remove" events are out before the host's next write fails. The mutex keeps testbed
    // calls one at a time.
    if (!u.removal_events_ms) {
        PullOut(d, "pulled out as the scenario says");
        ScheduleReplug(d, u);
        return;
    }
    // The other order, as when a report is already on its way to a unit being pulled: its write
    // fails first, and udev announces the removal only later.
    struct LateRemoval {
        Device* device;
        const Unplug* unplug;
    };
    // The record points into scenario_ and the bus's devices, which must stay valid until the
    // callback runs; the callback frees it.
    After(*u.removal_events_ms, [](EmulatedBus* bus, void* p) {
        const LateRemoval late = *static_cast<LateRemoval*>(p);
        delete static_cast<LateRemoval*>(p);
        bus->PullOut(*late.device, "pulled out as the scenario says, its removal announced late");
        bus->ScheduleReplug(*late.device, *late.unplug);
    }, new LateRemoval{&d, &u});
}

// Without a replug time the device stays out. Without a replug port it comes back where it was;
// with one, its port is rewritten before PlugIn, so its new sysfs entries, phys and HIDIOCGRAWPHYS
// answers all name the new port.
void EmulatedBus::ScheduleReplug(Device& d, const Unplug& u) {
    if (!u.replug_ms) return;
    if (u.replug_port.empty()) {
        After(*u.replug_ms, [](EmulatedBus* bus, void* dev) {
            bus->PlugIn(*static_cast<Device*>(dev));
        }, &d);
        return;
    }
    // Moved: the same unit (its model, its serial) comes back into another port.
    struct Move {
        Device* device;
        const std::string* port;
    };
    After(*u.replug_ms, [](EmulatedBus* bus, void* p) {
        const Move move = *static_cast<Move*>(p);
        delete static_cast<Move*>(p);
        move.device->port = *move.port;
        bus->PlugIn(*move.device);
    }, new Move{&d, &u.replug_port});
}

// Sets the time base for the log, then schedules each time-triggered event from now: delayed
// plugs, device 2's removal, the unrelated device's comings and goings, and AfterMs unplugs. The
// unplug callback marks the node gone under the mutex before ScheduleUnplug, so writes arriving
// meanwhile are refused. A target not plugged in at that moment is skipped, and the unplug is
// spent.
void EmulatedBus::StartClock(std::chrono::steady_clock::time_point start) {
    std::lock_guard lock(mutex_);
    start_ = start;
    clock_started_ = true;
    auto plug = [](EmulatedBus* bus, void* dev) { bus->PlugIn(*static_cast<Device*>(dev)); };
    auto unplug = [](EmulatedBus* bus, void* dev) {
        bus->PullOut(*static_cast<Device*>(dev), "pulled out as the scenario says");
    };
    if (scenario_.plug_in_ms) After(*scenario_.plug_in_ms, plug, &main_);
    if (scenario_.second_device_ms) After(*scenario_.second_device_ms, plug, &second_);
    if (scenario_.second_device_removed_ms)
        After(*scenario_.second_device_removed_ms, unplug, &second_);
    for (const auto& t : scenario_.unrelated) After(t.at_ms, t.add ? plug : unplug, &unrelated_);
    for (std::size_t i = 0; i < units_.size(); ++i)
        if (scenario_.units[i].plug_in_ms) After(*scenario_.units[i].plug_in_ms, plug, units_[i].get());
    for (std::size_t i = 0; i < scenario_.unplugs.size(); ++i) {
        const Unplug& u = scenario_.unplugs[i];
        if (u.trigger != Unplug::Trigger::AfterMs) continue;
        unplug_used_[i] = true;
        // The pair carries the bus and the Unplug through the void* and is freed inside the
        // callback.
        auto* unit = new std::pair<EmulatedBus*, const Unplug*>(this, &u);
        After(u.value, [](EmulatedBus*, void* p) {
            auto* unit = static_cast<std::pair<EmulatedBus*, const Unplug*>*>(p);
            std::lock_guard lock(unit->first->mutex_);
            Device* d = unit->first->Target(*unit->second);
            if (d && d->node) {
                d->node->gone = true;
                unit->first->ScheduleUnplug(*d, *unit->second);
            }
            delete unit;
        }, unit);
    }
}

// PullOut ignores a device that is not plugged in, so every device can be passed here.
void EmulatedBus::UnplugAll() {
    for (Device* d : {&main_, &second_, &unrelated_}) PullOut(*d, "end of the run");
    for (const auto& unit : units_) PullOut(*unit, "end of the run");
    for (const auto& unit : stream_slots_)
        if (unit) PullOut(*unit, "end of the run");
}

// Called on umockdev's worker thread. A minor no longer in nodes_, as after ReleaseNode, is
// answered ENODEV, since its Node no longer exists.
bool EmulatedBus::HandleIoctl(int minor, UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(minor);
    if (it == nodes_.end()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    return HandleIoctl(it->second.get(), client);
}

bool EmulatedBus::HandleWrite(int minor, UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(minor);
    if (it == nodes_.end()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    return HandleWrite(it->second.get(), client);
}

// Only hidraw ('H') requests are served; others get ENOTTY, and a pulled-out node gets ENODEV. The
// string requests carry their buffer length, so they are matched by number alone and sized from
// the request.
bool EmulatedBus::HandleIoctl(Node* n, UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    const gulong request = umockdev_ioctl_client_get_request(client);
    const Device& d = *n->device;
    if (_IOC_TYPE(request) != 'H') {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    if (n->gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    const std::size_t size = _IOC_SIZE(request);
    switch (_IOC_NR(request)) {
    case _IOC_NR(HIDIOCGRDESCSIZE): {
        const int n_bytes = static_cast<int>(d.descriptor.size());
        umockdev_ioctl_client_complete(client, CopyOut(client, &n_bytes, sizeof n_bytes) ? 0 : -1,
                                       0);
        return TRUE;
    }
    // Reads the size the caller set in the struct and copies at most that many descriptor bytes; a
    // size above HID_MAX_DESCRIPTOR_SIZE is refused with EINVAL.
    case _IOC_NR(HIDIOCGRDESC): {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        GError* err = nullptr;
        UMockdevIoctlData* buf =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &err);
        if (!buf) {
            if (err) g_error_free(err);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        auto* desc = reinterpret_cast<hidraw_report_descriptor*>(buf->data);
        if (desc->size > HID_MAX_DESCRIPTOR_SIZE) {
            umockdev_ioctl_data_unref(buf);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        const std::size_t n_bytes = std::min<std::size_t>(desc->size, d.descriptor.size());
        std::memcpy(desc->value, d.descriptor.data(), n_bytes);
        umockdev_ioctl_data_unref(buf);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    // The struct's id fields are signed 16-bit, so the ids are stored through a cast with their
    // bits unchanged.
    case _IOC_NR(HIDIOCGRAWINFO): {
        hidraw_devinfo info{};
        info.bustype = BUS_USB;
        info.vendor = static_cast<__s16>(d.vendor);
        info.product = static_cast<__s16>(d.product);
        umockdev_ioctl_client_complete(client, CopyOut(client, &info, sizeof info) ? 0 : -1, 0);
        return TRUE;
    }
    case 0x04:  // HIDIOCGRAWNAME(len)
        CopyString(client, d.name, size);
        return TRUE;
    case 0x05:  // HIDIOCGRAWPHYS(len)
        // The same string as HID_PHYS in sysfs, built from the device's current port.
        CopyString(client, "usb-0000:00:14.0-" + d.port.substr(2) + "/input0", size);
        return TRUE;
    case 0x08:  // HIDIOCGRAWUNIQ(len)
        CopyString(client, d.serial, size);
        return TRUE;
    default:
        // Feature, input and output report requests: the device has no such reports.
        umockdev_ioctl_client_complete(client, -1, EPIPE);
        return TRUE;
    }
}

// Each write counts in writes_seen, including writes to the unrelated device, which Conclude
// checks. A data report's block index is read little-endian from bytes 3 and 4, e.g. bytes 0x05
// and 0x01 give block 261.
bool EmulatedBus::HandleWrite(Node* n, UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(arg->data),
                                              static_cast<std::size_t>(arg->data_len));
    Device& d = *n->device;
    ++d.writes_seen;
    const bool looks_like_data = bytes.size() == UPDATE_REPORT_SIZE &&
                                 bytes[0] == UPDATE_REPORT_ID && bytes[1] == UPDATE_CMD_DATA;
    const std::uint32_t index = looks_like_data ? (bytes[3] | (std::uint32_t{bytes[4]} << 8)) : 0;
    const std::string block = looks_like_data ? std::to_string(index) : "-";
    if (n->gone) {
        Log(&d, n, "write", block, "refused", "the device has been pulled out");
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    // A device without a model, such as the unrelated keyboard, accepts the whole report and logs
    // it as bad.
    if (!d.model) {
        Log(&d, n, "write", "-", "bad", "a report was written to the unrelated device");
        umockdev_ioctl_client_complete(client, static_cast<glong>(bytes.size()), 0);
        return TRUE;
    }

    // Scenario faults concern device 1 only.
    const bool is_data = looks_like_data && d.number == 1;
    std::optional<std::uint32_t> stall_ms;
    if (is_data) {
        // Faults match by block index, and each fires once. A timeout completes later with
        // ETIMEDOUT, an EIO fault fails at once, and a stall only records its delay and keeps
        // looking, so the stalled write still reaches the model.
        for (std::size_t i = 0; i < scenario_.faults.size(); ++i) {
            if (fault_used_[i] || scenario_.faults[i].block != index) continue;
            fault_used_[i] = true;
            if (scenario_.faults[i].times_out) {
                TimeOut(d, n, block, client);
                return TRUE;
            }
            if (scenario_.faults[i].stall_ms) {
                stall_ms = scenario_.faults[i].stall_ms;
                continue;
            }
            Log(&d, n, "data", block, "failed", "the write fails (EIO) as the scenario says");
            umockdev_ioctl_client_complete(client, -1, EIO);
            return TRUE;
        }
        // An AtBlock unplug fails this very write with ENODEV, so the block never reaches the
        // model, and then removes the device.
        for (std::size_t i = 0; i < scenario_.unplugs.size(); ++i) {
            const Unplug& u = scenario_.unplugs[i];
            if (unplug_used_[i] || u.trigger != Unplug::Trigger::AtBlock || u.value != index ||
                Target(u) != &d)
                continue;
            unplug_used_[i] = true;
            n->gone = true;
            Log(&d, n, "data", block, "failed", "the device is pulled out during this write");
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            ScheduleUnplug(d, u);
            return TRUE;
        }
    }

    // The model judges the report. When it asks for an answer, kReply goes into the pty for the
    // host to read, unless the scenario withholds it from device 1 or from this unit.
    const Judgement j = d.model->Take(bytes);
    Log(&d, n, j.kind, j.block ? std::to_string(*j.block) : "-", j.problem.empty() ? "ok" : "bad",
        j.problem);
    if (j.answer) {
        if ((scenario_.never_answer_start && d.number == 1) || d.never_answers_start) {
            Log(&d, n, "reply", "-", "withheld", "the scenario says never to answer");
        } else {
            const ssize_t w = n->master_fd >= 0 ? ::write(n->master_fd, kReply, sizeof kReply) : -1;
            Log(&d, n, "reply", "-", w == static_cast<ssize_t>(sizeof kReply) ? "sent" : "failed",
                w < 0 ? std::strerror(errno) : "");
        }
    }
    // A stream unit is pulled pull_after_done_ms after its first finish report; done keeps a
    // repeated finish from scheduling a second pull.
    if (d.stream_number && j.kind == "finish" && !d.done) {
        d.done = true;
        After(scenario_.stream->pull_after_done_ms, [](EmulatedBus* bus, void* at) {
            bus->PullStreamUnit(reinterpret_cast<std::uintptr_t>(at));
        }, reinterpret_cast<void*>(std::uintptr_t{d.stream_slot}));
    }
    // Device 1's data reports drive two once-only triggers: removing the unrelated device and
    // plugging extra units. Both run through After(0), on the main context rather than this worker
    // thread.
    if (looks_like_data && d.number == 1) {
        if (scenario_.unrelated_removed_after_block == index && !unrelated_removal_used_) {
            unrelated_removal_used_ = true;
            After(0, [](EmulatedBus* bus, void* dev) {
                bus->PullOut(*static_cast<Device*>(dev), "pulled out as the scenario says");
            }, &unrelated_);
        }
        for (std::size_t i = 0; i < units_.size(); ++i) {
            if (scenario_.units[i].plug_in_after_block != index || unit_plug_used_[i]) continue;
            unit_plug_used_[i] = true;
            After(0, [](EmulatedBus* bus, void* dev) {
                bus->PlugIn(*static_cast<Device*>(dev));
            }, units_[i].get());
        }
    }
    // An AfterBlock unplug lets this write succeed and then takes the device away; at most one
    // unplug fires per write.
    if (looks_like_data) {
        for (std::size_t i = 0; i < scenario_.unplugs.size(); ++i) {
            const Unplug& u = scenario_.unplugs[i];
            if (unplug_used_[i] || u.trigger != Unplug::Trigger::AfterBlock || u.value != index ||
                Target(u) != &d)
                continue;
            unplug_used_[i] = true;
            n->gone = true;
            ScheduleUnplug(d, u);
            break;
        }
    }
    // The stalled write keeps a reference to its client and completes with the argument's full
    // length after stall_ms, from the main context.
    if (stall_ms) {
        Log(&d, n, "stall", block, "ok", "the write returns after " + std::to_string(*stall_ms) +
                                             " ms");
        g_object_ref(client);
        After(*stall_ms, [](EmulatedBus*, void* c) {
            auto* cl = static_cast<UMockdevIoctlClient*>(c);
            UMockdevIoctlData* a = umockdev_ioctl_client_get_arg(cl);
            umockdev_ioctl_client_complete(cl, a ? a->data_len : 0, 0);
            g_object_unref(cl);
        }, client);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, static_cast<glong>(bytes.size()), 0);
    return TRUE;
}

// One entry per extra unit: its name, its model's verdict, and the outcome the scenario expects,
// or NoUpdate where that does not parse.
std::vector<EmulatedBus::UnitVerdict> EmulatedBus::ConcludeUnits() {
    std::lock_guard lock(mutex_);
    std::vector<UnitVerdict> out;
    for (std::size_t i = 0; i < units_.size(); ++i) {
        out.push_back({units_[i]->unit, units_[i]->model->Conclude(),
                       ParseOutcome(scenario_.units[i].expect).value_or(Outcome::NoUpdate)});
    }
    return out;
}

// Holds the client and completes it with ETIMEDOUT after kKernelWriteTimeoutMs, and the report
// never reaches the model. The callback takes the mutex to log, because it runs on the main
// context.
void EmulatedBus::TimeOut(Device& d, Node* n, const std::string& block,
                          UMockdevIoctlClient* client) {
    Log(&d, n, "stall", block, "ok",
        "the device does not take it; the write fails after " +
            std::to_string(kKernelWriteTimeoutMs) + " ms as the scenario says");
    struct Held {
        Device* device;
        Node* node;
        std::string block;
        UMockdevIoctlClient* client;
    };
    g_object_ref(client);
    After(kKernelWriteTimeoutMs, [](EmulatedBus* bus, void* p) {
        auto* held = static_cast<Held*>(p);
        {
            std::lock_guard lock(bus->mutex_);
            bus->Log(held->device, held->node, "write", held->block, "failed",
                     "timed out (ETIMEDOUT)");
        }
        umockdev_ioctl_client_complete(held->client, -1, ETIMEDOUT);
        g_object_unref(held->client);
        delete held;
    }, new Held{&d, n, block, client});
}

// The first error met while building or plugging; empty if none was met.
std::string EmulatedBus::TestbedError() {
    std::lock_guard lock(mutex_);
    return testbed_error_;
}

// Any write to the unrelated device fails the run first. Without a stream, reports that reached
// both devices 1 and 2 fail the run; if only device 2 was touched, its verdict is given and marked
// as such. Otherwise device 1's verdict decides, whether or not it was touched.
Verdict EmulatedBus::Conclude() {
    std::lock_guard lock(mutex_);
    if (unrelated_.writes_seen > 0)
        return {Outcome::Failed, "failed: a report was written to the unrelated device"};
    if (scenario_.stream) return StreamVerdict();
    const bool first = main_.model->Touched(), second = second_.model->Touched();
    if (first && second) {
        const Verdict a = main_.model->Conclude(), b = second_.model->Conclude();
        return {Outcome::Failed, "failed: reports reached both devices (first: " + a.text +
                                     "; second: " + b.text + ")"};
    }
    if (second) {
        Verdict v = second_.model->Conclude();
        v.text += " on the second device";
        return v;
    }
    return main_.model->Conclude();
}

}  // namespace lumo::emulator
