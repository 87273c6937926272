/* Node-scope service "slotwarden_node": the daemon of a card serves the card's own processes. */
#ifndef SLOTWARDEN_NODE_OPS_H
#define SLOTWARDEN_NODE_OPS_H

#include "swd_capi.h"

/* Names the service and lists its messages in both directions, for the stub macros to expand into
   typed senders, callback setters and descriptor rows. Seven client requests each have a server
   reply; one exchange runs the other way, started by the server, and two client messages are
   one-way. */
#define SLOTWARDEN_NODE_SERVICE "slotwarden_node"

/* Row 8 is an answer: it replies to server request 8, so its sender takes last, status and xid
   instead of a request context. Rows 9 and 10 get no reply. */
#define SLOTWARDEN_NODE_C2S(X, P)                                                                   \
    X(P, 1, get_cardinfo, vidl_get_cardinfo, REQ, 0, none)                                          \
    X(P, 2, register_hw_arb_notif, vidl_register_hw_arb_notif, REQ, 0, none)                        \
    X(P, 3, unregister_hw_arb_notif, vidl_unregister_hw_arb_notif, REQ, 0, none)                    \
    X(P, 4, dev_peek, vidl_dev_peek, REQ, 0, none)                                                  \
    X(P, 5, dev_poke, vidl_dev_poke, REQ, 0, none)                                                  \
    X(P, 6, card_reset, vidl_card_reset, REQ, 0, none)                                              \
    X(P, 7, upgrade_device, vidl_upgrade_device, REQ, 0, none)                                      \
    X(P, 8, eobc_intf_info_resp, vidl_eobc_intf_info_resp, REPLY, 8, eobc_optics_vendor_info)       \
    X(P, 9, ce_dom_data, vidl_ce_dom_info, NOTE, 0, none)                                           \
    X(P, 10, ce_dom_mac_err_data, vidl_ce_dom_mac_err, NOTE, 0, none)

/* Row 8 is the server's own request, which the client answers with eobc_intf_info_resp. If a
   client request is renumbered, the answered id of its reply here must change with it. */
#define SLOTWARDEN_NODE_S2C(X, P)                                                                   \
    X(P, 1, cardinfo, vidl_cardinfo, REPLY, 1, get_cardinfo)                                        \
    X(P, 2, hw_arb_info, vidl_hw_arb_info, REPLY, 2, register_hw_arb_notif)                         \
    X(P, 3, unregistered_hw_arb_notif, vidl_swd_req_ack, REPLY, 3, unregister_hw_arb_notif)         \
    X(P, 4, dev_peek_done, vidl_dev_peek_done, REPLY, 4, dev_peek)                                  \
    X(P, 5, dev_poke_done, vidl_dev_poke_done, REPLY, 5, dev_poke)                                  \
    X(P, 6, card_reset_done, vidl_card_reset_done, REPLY, 6, card_reset)                            \
    X(P, 7, upgrade_device_done, vidl_upgrade_device_done, REPLY, 7, upgrade_device)                \
    X(P, 8, eobc_optics_vendor_info, vidl_eobc_intf_info_req, REQ, 0, none)

#endif
