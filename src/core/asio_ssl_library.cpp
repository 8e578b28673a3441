// Boost.Asio's TLS streams compiled once (see asio_library.cpp). A file of its
// own, so a program that never uses TLS does not link this object.
#include <boost/asio/ssl/impl/src.hpp>
