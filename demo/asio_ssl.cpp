// Asio's OpenSSL layer, compiled once (separate compilation) for the demo server and its tests.
#include <boost/asio/ssl/impl/src.hpp>
