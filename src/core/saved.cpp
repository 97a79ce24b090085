#include "src/core/saved.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

#include "src/core/json_quote.hpp"

namespace qor::app {

using namespace qor::relay;

std::string serialize_saved(const Saved& saved) {
    return "{\n  \"address\": " + json_quote(saved.address) +
           ",\n  \"fingerprint\": " + json_quote(saved.fingerprint) +
           ",\n  \"port\": " + std::to_string(saved.port) + "\n}";
}

namespace {

namespace json = boost::json;

// Event handler that builds a Saved from the values directly inside the top-level container and
// refuses, by failing the parse, anything that could not be read unambiguously.
class SavedHandler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::optional<Saved> result() const {
        if (!complete_) return std::nullopt;
        return saved_;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) { return open(Top::Object, ec); }
    bool on_array_begin(json::error_code& ec) { return open(Top::Array, ec); }
    bool on_object_end(std::size_t, json::error_code& ec) { return close(ec); }
    bool on_array_end(std::size_t, json::error_code& ec) { return close(ec); }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ != 1) return scalar(ec);
        text_.append(s.data(), s.size());
        const Field f = field(ec);
        if (f == Field::Invalid) return false;
        if (f == Field::Address)
            saved_.address = std::move(text_);
        else if (f == Field::Fingerprint)
            saved_.fingerprint = std::move(text_);
        else if (f == Field::Port)
            return fail(ec);
        text_.clear();
        return true;
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        if (depth_ == 1) number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
    bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) {
        return number(s, ec);
    }
    bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }

    bool on_bool(bool, json::error_code& ec) { return depth_ == 1 ? other(ec) : scalar(ec); }
    bool on_null(json::error_code& ec) { return depth_ == 1 ? other(ec) : scalar(ec); }

    bool on_comment_part(json::string_view, json::error_code& ec) { return fail(ec); }
    bool on_comment(json::string_view, json::error_code& ec) { return fail(ec); }

private:
    enum class Top { None, Object, Array };
    enum class Field { Invalid, Ignored, Address, Fingerprint, Port };

    static bool fail(json::error_code& ec) {
        ec = json::error::syntax;
        return false;
    }

    // A scalar outside depth 1: only the top level itself matters (it must be a container).
    bool scalar(json::error_code& ec) { return depth_ == 0 ? fail(ec) : true; }

    bool open(Top kind, json::error_code& ec) {
        if (depth_ == 0) {
            top_ = kind;
        } else if (depth_ == 1) {
            // A container as a member or element: fine only where the value is ignored.
            if (field(ec) != Field::Ignored) return fail(ec);
        }
        ++depth_;
        return true;
    }

    bool close(json::error_code& ec) {
        --depth_;
        if (depth_ != 0) return true;
        const bool ok = top_ == Top::Object ? (seen_[0] && seen_[1]) : count_ >= 2;
        if (!ok) return fail(ec);
        complete_ = true;
        return true;
    }

    // Which field the value now starting at depth 1 belongs to; a repeated known member or a
    // fourth array element is invalid.
    Field field(json::error_code& ec) {
        Field f = Field::Ignored;
        if (top_ == Top::Object) {
            if (key_ == "address")
                f = Field::Address;
            else if (key_ == "fingerprint")
                f = Field::Fingerprint;
            else if (key_ == "port")
                f = Field::Port;
            key_.clear();
        } else {
            const std::size_t index = count_++;
            if (index > 2) {
                fail(ec);
                return Field::Invalid;
            }
            f = static_cast<Field>(static_cast<int>(Field::Address) + static_cast<int>(index));
        }
        if (f != Field::Ignored) {
            bool& seen = seen_[static_cast<std::size_t>(static_cast<int>(f) -
                                                        static_cast<int>(Field::Address))];
            if (seen) {
                fail(ec);
                return Field::Invalid;
            }
            seen = true;
        }
        return f;
    }

    // A bool or null at depth 1.
    bool other(json::error_code& ec) {
        const Field f = field(ec);
        return f == Field::Ignored ? true : fail(ec);
    }

    // Port: decimal digits only (no sign, fraction or exponent), at most 65535.
    bool number(json::string_view last, json::error_code& ec) {
        if (depth_ != 1) {
            number_.clear();
            return scalar(ec);
        }
        number_.append(last.data(), last.size());
        std::string digits = std::move(number_);
        number_.clear();
        const Field f = field(ec);
        if (f == Field::Ignored) return true;
        if (f != Field::Port) return fail(ec);
        if (digits.empty() || digits.size() > 5) return fail(ec);
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return fail(ec);
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return fail(ec);
        saved_.port = static_cast<std::uint16_t>(value);
        return true;
    }

    std::size_t depth_ = 0;
    Top top_ = Top::None;
    std::size_t count_ = 0;       // array elements seen at depth 1
    std::array<bool, 3> seen_{};  // address, fingerprint, port
    std::string key_, text_, number_;
    Saved saved_;
    bool complete_ = false;
};

bool json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Creates the directory and its missing parents (0777 before the umask); an existing directory
// is fine. Returns 0 or the errno of the first failure that matters.
int create_dir_all(const std::filesystem::path& dir) {
    if (dir.empty()) return 0;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    int err = errno;
    struct stat st {};
    if (err != ENOENT) return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : err;
    const auto parent = dir.parent_path();
    if (parent == dir) return err;
    if (int perr = create_dir_all(parent); perr != 0) return perr;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : err;
}

// Closes on scope exit; close errors after a successful fsync are of no consequence here.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

std::optional<Saved> parse_saved(std::string_view bytes) {
    json::parse_options options;
    options.max_depth = 128;
    json::basic_parser<SavedHandler> parser(options);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
    if (ec || !parser.done()) return std::nullopt;
    for (char c : bytes.substr(used))
        if (!json_space(c)) return std::nullopt;
    return parser.handler().result();
}

Expected<std::filesystem::path, std::string> config_file_path(const ConfigDirFn& config_dir,
                                                              std::string_view name) {
    auto dir = config_dir();
    if (!dir) return unexpected(std::move(dir).error());
    if (int err = create_dir_all(*dir); err != 0) return unexpected(os_error_text(err));
    return *dir / name;
}

Expected<std::filesystem::path, std::string> saved_file_path(const ConfigDirFn& config_dir) {
    return config_file_path(config_dir, SAVED_FILE_NAME);
}

std::optional<std::string> read_config_file(const ConfigDirFn& config_dir, std::string_view name,
                                            std::size_t max_bytes) {
    auto path = config_file_path(config_dir, name);
    if (!path) return std::nullopt;
    // Non-blocking, so that a FIFO put in its place cannot hold the main thread in open().
    Fd file{::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(max_bytes))
        return std::nullopt;
    // One byte more than allowed, to see a file that grew since fstat.
    std::string bytes(max_bytes + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + size, bytes.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    if (size > max_bytes) return std::nullopt;
    bytes.resize(size);
    return bytes;
}

std::optional<Saved> load_saved(const ConfigDirFn& config_dir) {
    auto bytes = read_config_file(config_dir, SAVED_FILE_NAME, SAVED_MAX_BYTES);
    if (!bytes) return std::nullopt;
    return parse_saved(*bytes);
}

Expected<void, std::string> write_config_file(const ConfigDirFn& config_dir, std::string_view name,
                                              std::string_view bytes) {
    auto path = config_file_path(config_dir, name);
    if (!path) return unexpected(std::move(path).error());

    // A unique name per attempt, so that two overlapping writes never share a temporary file.
    std::filesystem::path temp;
    Fd file;
    for (;;) {
        temp = *path;
        temp.replace_filename("." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                              std::to_string(temp_counter++) + ".tmp");
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd >= 0) break;
        if (errno != EEXIST) return unexpected(os_error_text(errno));
    }

    int err = write_all(file.fd, bytes);
    if (err == 0 && ::fsync(file.fd) != 0) err = errno;
    if (err == 0) {
        const int fd = file.fd;
        file.fd = -1;
        if (::close(fd) != 0) err = errno;
    }
    if (err == 0 && ::rename(temp.c_str(), path->c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return unexpected(os_error_text(err));
    }
    // Make the rename itself durable; the new file is already in place, so a failure here
    // changes nothing the caller could act on.
    if (Fd dir{::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        dir.fd >= 0)
        ::fsync(dir.fd);
    return {};
}

Expected<void, std::string> write_saved(const ConfigDirFn& config_dir, const Saved& saved) {
    return write_config_file(config_dir, SAVED_FILE_NAME, serialize_saved(saved));
}

Expected<void, std::string> remove_saved(const ConfigDirFn& config_dir) {
    auto path = saved_file_path(config_dir);
    if (!path) return unexpected(std::move(path).error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return unexpected(os_error_text(errno));
    return {};
}

}  // namespace qor::app
