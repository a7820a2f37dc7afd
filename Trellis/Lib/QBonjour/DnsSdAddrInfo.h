/*
 * DNSServiceGetAddrInfo for DNS-SD client libraries that lack it (Avahi's compatibility
 * library). Same signature and reply as the platform call, for IPv4: one reply per address
 * with kDNSServiceFlagsAdd, a reply without it when an address is withdrawn, and a reply with
 * the error code when the look-up fails. The reference it returns is an ordinary DNSServiceRef
 * (an A-record query): DNSServiceRefSockFD, DNSServiceProcessResult and DNSServiceRefDeallocate
 * work on it as usual.
 */
#ifndef TRELLIS_DNSSDADDRINFO_H
#define TRELLIS_DNSSDADDRINFO_H

#include <dns_sd.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KORVEL_HAVE_DNSSERVICEGETADDRINFO

typedef uint32_t DNSServiceProtocol;
enum {
    kDNSServiceProtocol_IPv4 = 0x01,
    kDNSServiceProtocol_IPv6 = 0x02
};

typedef void(DNSSD_API* DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex,
                                                    DNSServiceErrorType errorCode,
                                                    const char* hostname,
                                                    const struct sockaddr* address, uint32_t ttl,
                                                    void* context);

/* IPv6 is not offered: a protocol without kDNSServiceProtocol_IPv4 gives kDNSServiceErr_Unsupported. */
DNSServiceErrorType DNSSD_API DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex,
                                                    DNSServiceProtocol protocol,
                                                    const char* hostname,
                                                    DNSServiceGetAddrInfoReply callBack,
                                                    void* context);

#endif

#ifdef __cplusplus
}
#endif

#endif
