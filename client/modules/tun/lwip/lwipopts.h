/* lwIP options of the user-space TCP/IP engine behind the virtual network interface.
 * One thread (the engine's loop) owns the stack: no OS layer, no sockets API. */
#ifndef QIX_LWIPOPTS_H
#define QIX_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_IGMP 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1

/* Heap from the C library: the engine's connection count is bounded by its own limits. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

#define IP_REASS_MAX_PBUFS 128 /* a 65,535-byte datagram in fragments of a 576-byte MTU */

/* Large segments and windows: the MSS of a 9000-byte MTU (the segment size in use follows the
 * interface MTU), a 256 KiB receive window with window scaling, a 256 KiB send buffer and at
 * most 2048 queued segments per connection. */
#define TCP_MSS 8960
#define TCP_WND (256 * 1024)
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN 2048
#define TCP_SNDQUEUELOWAT 1024
#define TCP_SNDLOWAT (3 * TCP_MSS)
#define TCP_OVERSIZE TCP_MSS
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 255
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_QUEUE_OOSEQ 1
#define MEMP_NUM_TCP_PCB 4200
#define MEMP_NUM_TCP_PCB_LISTEN 4200
#define MEMP_NUM_UDP_PCB 4200

#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_STATS 0
/* The engine checks each packet's header and a whole datagram's checksum before the stack sees
 * it, and tells the stack per packet which checks are left to it. */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
#define LWIP_CHECKSUM_ON_COPY 1

#ifdef __cplusplus
extern "C" {
#endif
unsigned int qix_lwip_rand(void);
unsigned short qix_lwip_chksum(const void *data, int len);
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() qix_lwip_rand()
/* Every segment's checksum is checked on input: eight bytes at a time, not two. */
#define LWIP_CHKSUM qix_lwip_chksum
#define LWIP_TIMERS 1
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1 /* the C library has htons and the rest */

#endif
