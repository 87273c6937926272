/* Rack-scope service "slotwarden_rack": the daemon on the master RP serves the chassis view to the
 * other cards' daemons and to the tools. */
#ifndef SLOTWARDEN_RACK_OPS_H
#define SLOTWARDEN_RACK_OPS_H

#include "swd_capi.h"

/* Names the service and lists its messages in both directions, for the stub macros to expand into
   typed senders, callback setters and descriptor rows. Requests run both ways: the client asks for
   most things, while the server sends the two remote_dev requests and the client answers them.
   Notes also run both ways. */
#define SLOTWARDEN_RACK_SERVICE "slotwarden_rack"

/* Rows 9 and 10 answer server requests 8 and 9, so an id and its answered id differ here. The
   vmarg rows reuse the peek and poke records; the row's id, not its record, tells such messages
   apart. */
#define SLOTWARDEN_RACK_C2S(X, P)                                                                   \
    X(P, 1, get_chassisinfo, vidl_get_chassisinfo, REQ, 0, none)                                    \
    X(P, 2, register_oir_info, vidl_register_oir_info, REQ, 0, none)                                \
    X(P, 3, unregister_oir_info, vidl_unregister_oir_info, REQ, 0, none)                            \
    X(P, 4, card_reset, vidl_card_reset, REQ, 0, none)                                              \
    X(P, 5, sync_my_cardinfo, vidl_cardinfo, REQ, 0, none)                                          \
    X(P, 6, notify_card_presence_change, vidl_card_presence_map, NOTE, 0, none)                     \
    X(P, 7, notify_card_post_code_change, vidl_card_post_code, NOTE, 0, none)                       \
    X(P, 8, get_chassis_assigned_mac, vidl_get_chassis_assigned_mac, REQ, 0, none)                  \
    X(P, 9, remote_dev_peek_done, vidl_dev_peek_done, REPLY, 8, remote_dev_peek)                    \
    X(P, 10, remote_dev_poke_done, vidl_dev_poke_done, REPLY, 9, remote_dev_poke)                   \
    X(P, 11, get_vmarg_cfg, vidl_dev_peek, REQ, 0, none)                                            \
    X(P, 12, set_vmarg_cfg, vidl_dev_poke, REQ, 0, none)                                            \
    X(P, 13, get_cardinfo, vidl_get_cardinfo, REQ, 0, none)                                         \
    X(P, 14, register_remote_oir_info, vidl_remote_oir_info, NOTE, 0, none)

/* From row 7 on, replies no longer share the id of their request, because row 6 is a note and
   client row 6 has no reply: chassis_assigned_mac is message 7 answering request 8, and cardinfo
   is 12 answering 13. Take the answered id from the client table, not from the position here. */
#define SLOTWARDEN_RACK_S2C(X, P)                                                                   \
    X(P, 1, chassisinfo, vidl_chassisinfo, REPLY, 1, get_chassisinfo)                               \
    X(P, 2, oir_info, vidl_oir_info, REPLY, 2, register_oir_info)                                   \
    X(P, 3, unregistered_oir_info, vidl_swd_req_ack, REPLY, 3, unregister_oir_info)                 \
    X(P, 4, card_reset_done, vidl_card_reset_done, REPLY, 4, card_reset)                            \
    X(P, 5, sync_my_cardinfo_done, vidl_swd_req_ack, REPLY, 5, sync_my_cardinfo)                    \
    X(P, 6, set_bios_boot_mode, vidl_bios_boot_mode, NOTE, 0, none)                                 \
    X(P, 7, chassis_assigned_mac, vidl_chassis_assigned_mac, REPLY, 8, get_chassis_assigned_mac)    \
    X(P, 8, remote_dev_peek, vidl_dev_peek, REQ, 0, none)                                           \
    X(P, 9, remote_dev_poke, vidl_dev_poke, REQ, 0, none)                                           \
    X(P, 10, get_vmarg_cfg_done, vidl_dev_peek_done, REPLY, 11, get_vmarg_cfg)                      \
    X(P, 11, set_vmarg_cfg_done, vidl_dev_poke_done, REPLY, 12, set_vmarg_cfg)                      \
    X(P, 12, cardinfo, vidl_cardinfo, REPLY, 13, get_cardinfo)

#endif
