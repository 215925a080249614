/*
 * Compiles the TcpSocket client once, for the header's extern template declaration.
 */
#include "auth/HttpClient.h"

template class HttpClient<TcpSocket>;
