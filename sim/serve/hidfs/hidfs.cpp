// FUSE (low-level API) server of hidraw-like nodes.
//
// The session loop runs on the calling thread. OPEN requests for nodes are answered here
// directly on the FUSE device, because the reply must carry FOPEN_STREAM (no file position:
// otherwise a read() blocked in one thread holds the position lock and a write() on the same
// descriptor from another thread waits for it) and libfuse 3.14 cannot set that flag. Reads
// never block the loop: they are parked and answered by the node's pump thread.
#define FUSE_USE_VERSION 35
#include "sim/serve/hidfs/hidfs.hpp"

#include <fuse_lowlevel.h>

#include <linux/hidraw.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qz::sim::hidfs {

namespace {

using Report = std::array<std::uint8_t, ctaphid::REPORT_SIZE>;

// The kernel's FUSE wire structures needed to answer OPEN ourselves (linux/fuse.h ABI).
struct InHeader {
    std::uint32_t len, opcode;
    std::uint64_t unique, nodeid;
    std::uint32_t uid, gid, pid, padding;
};
struct OpenIn {
    std::uint32_t flags, open_flags;
};
struct OutHeader {
    std::uint32_t len;
    std::int32_t error;
    std::uint64_t unique;
};
struct OpenOut {
    std::uint64_t fh;
    std::uint32_t open_flags, padding;
};
constexpr std::uint32_t OP_OPEN = 14;
constexpr std::uint32_t OPEN_DIRECT_IO = 1u << 0, OPEN_NONSEEKABLE = 1u << 2, OPEN_STREAM = 1u << 4;

constexpr std::size_t MAX_QUEUED = 1024;  // reports kept per open file for a slow reader

}  // namespace

const std::vector<std::uint8_t>& fido_report_descriptor() {
    static const std::vector<std::uint8_t> d = {
        0x06, 0xD0, 0xF1,  // Usage Page (FIDO Alliance)
        0x09, 0x01,        // Usage (CTAPHID)
        0xA1, 0x01,        // Collection (Application)
        0x09, 0x20,        //   Usage (Input Report Data)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x40,        //   Report Count (64)
        0x81, 0x02,        //   Input (Data, Variable, Absolute)
        0x09, 0x21,        //   Usage (Output Report Data)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x40,        //   Report Count (64)
        0x91, 0x02,        //   Output (Data, Variable, Absolute)
        0xC0,              // End Collection
    };
    return d;
}

/// Server state shared by the FUSE callbacks (single loop thread) and the pump threads.
struct HidFs::Impl {
    /// A served node.
    struct Node {
        NodeSpec spec;
        fuse_ino_t ino;
        std::thread pump;
    };
    /// One open file of a node.
    struct Handle {
        Node* node;
        std::deque<Report> queue;                              // reports not read yet
        std::deque<std::pair<fuse_req_t, std::size_t>> reads;  // parked reads and their sizes
        fuse_pollhandle* poll = nullptr;
    };

    std::vector<std::unique_ptr<Node>> nodes;
    std::mutex mu;
    std::map<std::uint64_t, Handle> handles;
    std::uint64_t next_fh = 1;
    std::atomic<bool> stopping{false};
    fuse_session* se = nullptr;
    NodeOwner owner;  ///< the one user whose opens are served

    Node* node(fuse_ino_t ino) {
        for (auto& n : nodes)
            if (n->ino == ino) return n.get();
        return nullptr;
    }
    static Impl& of(fuse_req_t req) { return *static_cast<Impl*>(fuse_req_userdata(req)); }

    static struct stat attr_of(fuse_req_t req, fuse_ino_t ino) {
        const NodeOwner& owner = of(req).owner;
        struct stat st {};
        st.st_ino = ino;
        st.st_uid = owner.uid;
        st.st_gid = owner.gid;
        if (ino == FUSE_ROOT_ID) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else {
            st.st_mode = S_IFREG | 0600;
            st.st_nlink = 1;
        }
        return st;
    }

    // ------------------------------------------------------------ pump: reports to readers

    void pump(Node* n) {
        Report r;
        while (!stopping) {
            if (!n->spec.function->next_report(r.data(), 200)) continue;
            deliver(n, r);
        }
    }

    void deliver(Node* n, const Report& r) {
        std::lock_guard lk(mu);
        for (auto& [fh, h] : handles) {
            if (h.node != n) continue;
            if (!h.reads.empty()) {
                auto [req, size] = h.reads.front();
                h.reads.pop_front();
                fuse_reply_buf(req, reinterpret_cast<const char*>(r.data()),
                               std::min(size, r.size()));
                continue;
            }
            if (h.queue.size() >= MAX_QUEUED) h.queue.pop_front();
            h.queue.push_back(r);
            if (h.poll) {
                fuse_lowlevel_notify_poll(h.poll);
                fuse_pollhandle_destroy(h.poll);
                h.poll = nullptr;
            }
        }
    }

    // ------------------------------------------------------------ OPEN, answered directly

    /// Handles an OPEN of a node; false when the request is not one (libfuse takes it).
    bool intercept_open(const fuse_buf& buf) {
        if (buf.flags & FUSE_BUF_IS_FD || buf.size < sizeof(InHeader) + sizeof(OpenIn))
            return false;
        InHeader in;
        std::memcpy(&in, buf.mem, sizeof in);
        if (in.opcode != OP_OPEN) return false;
        struct {
            OutHeader h;
            OpenOut o;
        } reply{};
        reply.h.unique = in.unique;
        Node* n = node(in.nodeid);
        if (!n) {
            reply.h.len = sizeof reply.h;
            reply.h.error = in.nodeid == FUSE_ROOT_ID ? -EISDIR : -ENOENT;
        } else if (in.uid != owner.uid) {
            // The mode already keeps other users out; root passes the mode, not this check.
            reply.h.len = sizeof reply.h;
            reply.h.error = -EACCES;
            n = nullptr;
        } else {
            std::lock_guard lk(mu);
            const std::uint64_t fh = next_fh++;
            handles[fh] = Handle{n, {}, {}, nullptr};
            reply.h.len = sizeof reply;
            reply.o.fh = fh;
            reply.o.open_flags = OPEN_DIRECT_IO | OPEN_NONSEEKABLE | OPEN_STREAM;
        }
        if (::write(fuse_session_fd(se), &reply, reply.h.len) != ssize_t(reply.h.len) && n) {
            std::lock_guard lk(mu);  // the opener is gone: forget the handle
            handles.erase(reply.o.fh);
        }
        return true;
    }

    // ------------------------------------------------------------ callbacks

    static void on_init(void*, fuse_conn_info* conn) {
        // Requests must arrive in memory so that OPEN can be recognised.
        conn->want &= ~FUSE_CAP_SPLICE_READ;
    }

    static void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        auto& self = of(req);
        if (parent == FUSE_ROOT_ID) {
            for (auto& n : self.nodes) {
                if (n->spec.file_name != name) continue;
                fuse_entry_param e{};
                e.ino = n->ino;
                e.attr = attr_of(req, n->ino);
                e.attr_timeout = e.entry_timeout = 1.0;
                fuse_reply_entry(req, &e);
                return;
            }
        }
        fuse_reply_err(req, ENOENT);
    }

    static void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        if (ino != FUSE_ROOT_ID && !of(req).node(ino)) return void(fuse_reply_err(req, ENOENT));
        const struct stat st = attr_of(req, ino);
        fuse_reply_attr(req, &st, 1.0);
    }

    static void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                           fuse_file_info*) {
        if (ino != FUSE_ROOT_ID) return void(fuse_reply_err(req, ENOTDIR));
        auto& self = of(req);
        std::vector<char> buf;
        auto add = [&](const std::string& name, fuse_ino_t entry) {
            const struct stat st = attr_of(req, entry);
            const std::size_t len = fuse_add_direntry(req, nullptr, 0, name.c_str(), nullptr, 0);
            const std::size_t at = buf.size();
            buf.resize(at + len);
            fuse_add_direntry(req, buf.data() + at, len, name.c_str(), &st, off_t(buf.size()));
        };
        add(".", FUSE_ROOT_ID);
        add("..", FUSE_ROOT_ID);
        for (auto& n : self.nodes) add(n->spec.file_name, n->ino);
        if (std::size_t(off) >= buf.size()) return void(fuse_reply_buf(req, nullptr, 0));
        fuse_reply_buf(req, buf.data() + off, std::min(size, buf.size() - std::size_t(off)));
    }

    static void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) {
        auto& self = of(req);
        {
            std::lock_guard lk(self.mu);
            auto it = self.handles.find(fi->fh);
            if (it == self.handles.end()) return void(fuse_reply_err(req, EBADF));
            if (self.answer_from_queue(it->second, req, size)) return;
            if (fi->flags & O_NONBLOCK) return void(fuse_reply_err(req, EAGAIN));
        }
        // Registered outside the lock: libfuse may call the function at once.
        fuse_req_interrupt_func(req, interrupted, &self);
        std::lock_guard lk(self.mu);
        auto it = self.handles.find(fi->fh);
        if (it == self.handles.end()) return void(fuse_reply_err(req, EBADF));
        if (self.answer_from_queue(it->second, req, size)) return;
        if (fuse_req_interrupted(req)) return void(fuse_reply_err(req, EINTR));
        it->second.reads.emplace_back(req, size);
    }

    bool answer_from_queue(Handle& h, fuse_req_t req, std::size_t size) {
        if (h.queue.empty()) return false;
        const Report r = h.queue.front();
        h.queue.pop_front();
        fuse_reply_buf(req, reinterpret_cast<const char*>(r.data()), std::min(size, r.size()));
        return true;
    }

    /// A parked read whose caller was interrupted (signal, kill) ends with EINTR.
    static void interrupted(fuse_req_t req, void* data) {
        auto& self = *static_cast<Impl*>(data);
        std::lock_guard lk(self.mu);
        for (auto& [fh, h] : self.handles) {
            auto it = std::find_if(h.reads.begin(), h.reads.end(),
                                   [&](auto& r) { return r.first == req; });
            if (it == h.reads.end()) continue;
            h.reads.erase(it);
            fuse_reply_err(req, EINTR);
            return;
        }
    }

    static void on_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t,
                         fuse_file_info* fi) {
        auto& self = of(req);
        CtaphidFunction* fn = nullptr;
        {
            std::lock_guard lk(self.mu);
            auto it = self.handles.find(fi->fh);
            if (it == self.handles.end()) return void(fuse_reply_err(req, EBADF));
            fn = it->second.node->spec.function;
        }
        // hidraw: the first byte is the report ID, 0 for a device without report IDs.
        if (size < 2 || size > ctaphid::REPORT_SIZE + 1 || buf[0] != 0)
            return void(fuse_reply_err(req, EINVAL));
        Report r{};
        std::memcpy(r.data(), buf + 1, size - 1);
        fn->receive(r.data());
        fuse_reply_write(req, size);
    }

    static void on_poll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
        auto& self = of(req);
        std::lock_guard lk(self.mu);
        auto it = self.handles.find(fi->fh);
        if (it == self.handles.end()) {
            if (ph) fuse_pollhandle_destroy(ph);
            return void(fuse_reply_err(req, EBADF));
        }
        auto& h = it->second;
        if (ph) {
            if (h.poll) fuse_pollhandle_destroy(h.poll);
            h.poll = ph;
        }
        unsigned events = POLLOUT | POLLWRNORM;
        if (!h.queue.empty()) events |= POLLIN | POLLRDNORM;
        fuse_reply_poll(req, events);
    }

    static void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        auto& self = of(req);
        {
            std::lock_guard lk(self.mu);
            auto it = self.handles.find(fi->fh);
            if (it != self.handles.end()) {
                if (it->second.poll) fuse_pollhandle_destroy(it->second.poll);
                for (auto& [r, size] : it->second.reads) fuse_reply_err(r, EBADF);
                self.handles.erase(it);
            }
        }
        fuse_reply_err(req, 0);
    }

    static void on_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info*,
                         unsigned flags, const void*, size_t, size_t out_size) {
        Node* n = of(req).node(ino);
        if (!n) return void(fuse_reply_err(req, ENOTTY));
        if (flags & FUSE_IOCTL_COMPAT) return void(fuse_reply_err(req, ENOSYS));
        const auto& id = n->spec.identity;
        const auto& desc = fido_report_descriptor();
        if (cmd == HIDIOCGRDESCSIZE) {
            const int size = int(desc.size());
            return void(fuse_reply_ioctl(req, 0, &size, sizeof size));
        }
        if (cmd == HIDIOCGRDESC) {
            // Declared read-only: the caller's size field never reaches us, so the whole
            // descriptor goes back with its size.
            hidraw_report_descriptor d{};
            d.size = std::uint32_t(desc.size());
            std::memcpy(d.value, desc.data(), desc.size());
            return void(fuse_reply_ioctl(req, 0, &d, std::min(out_size, sizeof d)));
        }
        if (cmd == HIDIOCGRAWINFO) {
            hidraw_devinfo info{};
            info.bustype = BUS_USB;
            info.vendor = std::int16_t(id.vendor_id);
            info.product = std::int16_t(id.product_id);
            return void(fuse_reply_ioctl(req, 0, &info, sizeof info));
        }
        if (_IOC_TYPE(cmd) == 'H' && _IOC_DIR(cmd) == _IOC_READ) {
            const std::string* text = nullptr;
            if (_IOC_NR(cmd) == _IOC_NR(HIDIOCGRAWNAME(0))) text = &id.name;
            if (_IOC_NR(cmd) == _IOC_NR(HIDIOCGRAWPHYS(0))) text = &id.phys;
            if (_IOC_NR(cmd) == _IOC_NR(HIDIOCGRAWUNIQ(0))) text = &id.uniq;
            if (text) {
                // As hidraw: the text with its terminating zero, cut to the caller's buffer.
                const std::size_t len = std::min<std::size_t>(text->size() + 1, _IOC_SIZE(cmd));
                return void(fuse_reply_ioctl(req, int(len), text->c_str(), len));
            }
        }
        fuse_reply_err(req, ENOTTY);
    }
};

HidFs::HidFs(std::vector<NodeSpec> nodes) : impl_(std::make_unique<Impl>()) {
    fuse_ino_t ino = FUSE_ROOT_ID + 1;
    for (auto& spec : nodes) {
        auto n = std::make_unique<Impl::Node>();
        n->spec = std::move(spec);
        n->ino = ino++;
        impl_->nodes.push_back(std::move(n));
    }
}

HidFs::~HidFs() {
    impl_->stopping = true;
    for (auto& n : impl_->nodes)
        if (n->pump.joinable()) n->pump.join();
}

int HidFs::run(const std::string& mountpoint, NodeOwner owner) {
    struct stat st {};
    if (stat(mountpoint.c_str(), &st) != 0 && errno == ENOTCONN)
        umount2(mountpoint.c_str(), MNT_DETACH);

    fuse_lowlevel_ops ops{};
    ops.init = Impl::on_init;
    ops.lookup = Impl::on_lookup;
    ops.getattr = Impl::on_getattr;
    ops.readdir = Impl::on_readdir;
    ops.read = Impl::on_read;
    ops.write = Impl::on_write;
    ops.poll = Impl::on_poll;
    ops.release = Impl::on_release;
    ops.ioctl = Impl::on_ioctl;

    // default_permissions: the kernel checks the nodes' mode and owner too. allow_other only
    // lets the owner in when the owner is not the user serving the mount.
    std::vector<std::string> argv_s{"qz-hidfs", "-o",
                                    "fsname=qz-hidfs,subtype=hidraw,default_permissions"};
    if (owner.uid != ::geteuid()) argv_s.insert(argv_s.end(), {"-o", "allow_other"});
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    Impl& self = *impl_;
    self.owner = owner;
    self.se = fuse_session_new(&args, &ops, sizeof ops, &self);
    fuse_opt_free_args(&args);
    if (!self.se) return EINVAL;
    if (fuse_set_signal_handlers(self.se) != 0) {
        fuse_session_destroy(self.se);
        return EINVAL;
    }
    if (fuse_session_mount(self.se, mountpoint.c_str()) != 0) {
        fuse_remove_signal_handlers(self.se);
        fuse_session_destroy(self.se);
        return EIO;
    }

    // Pumps must not take the termination signals: those must interrupt the loop's read.
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&block, s);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    for (auto& n : self.nodes) n->pump = std::thread([&self, node = n.get()] { self.pump(node); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    fuse_buf buf{};
    int result = 0;
    while (!fuse_session_exited(self.se)) {
        const int r = fuse_session_receive_buf(self.se, &buf);
        if (r == -EINTR) continue;
        if (r <= 0) {
            result = r < 0 ? -r : 0;
            break;
        }
        if (!self.intercept_open(buf)) fuse_session_process_buf(self.se, &buf);
    }
    free(buf.mem);

    self.stopping = true;
    for (auto& n : self.nodes) n->pump.join();
    fuse_session_unmount(self.se);
    fuse_remove_signal_handlers(self.se);
    fuse_session_destroy(self.se);
    self.se = nullptr;
    return result;
}

}  // namespace qz::sim::hidfs
