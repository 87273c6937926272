// Sensor device objects: the I2C path-lock tree, one chip-driver object per hardware model and the
// lock cache, built once at start-up from the card's inventory description.
#include "swd_devobj.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "devobj.h"
#include "inv.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_records.h"
#include "swd_util.h"
#include "vtrace.h"

#define SWD_TP_BASE_DEVOBJ 1900
#define SWD_TP_END_DEVOBJ 1960
// Each expansion takes the next counter value, so every trace statement gets its own number from
// position in the file alone. Inserting a trace shifts the numbers of those below it.
#define TP (SWD_TP_BASE_DEVOBJ + __COUNTER__)
#define DTRACE(...) vtrace_line(slotwarden_vtrace_devobj, TP, __VA_ARGS__)

// Null until swd_devobj_init fills it from the HAL. It is handed to every driver's create
// function, so it has to be set before any object is built.
const void *swd_common_callout_vft = nullptr;

namespace {

typedef void (*get_callout_fn)(const void **out);
// Signatures imposed by cast on the HAL's slots. The compiler cannot check them against the build
// that fills the table, so a change on either side must be made on both.
typedef uint8_t (*sensor_supported_fn)(const char *name, int index);

constexpr uint32_t kInvTypeSensor = 6, kInvClassSensor = 8;
// Indexed by the subtype numbers 1 to 3. Entry 0 only pads the table, and build_subtype rejects
// numbers outside the range before indexing.
constexpr uint32_t kSubtypeCode[4] = {0, 25, 29, 7};

struct Driver {
    uint32_t model;
    dev_create_fn create;
};
// Model numbers are unique here, so the order of the rows does not matter. Two models may share a
// driver, as 114 and 115 do. An inventory model without a row gets a lock but no device object.
constexpr Driver kDrivers[] = {
    {34, dev_lm75_create},       {35, dev_ltc2497_create},   {37, dev_ltc4151_create},  {83, dev_tmp421_create},
    {100, dev_ltc3882_create},   {109, dev_lm25066_create},  {110, dev_tps544x20_create}, {111, dev_tps40422_create},
    {112, dev_tps53915_create},  {114, dev_ir35xx_create},   {115, dev_ir35xx_create},  {116, dev_ds4424_create},
    {118, dev_adm1166_create},   {119, dev_px8746_create},   {120, dev_px8244_create},  {121, dev_ad7416_create},
    {122, dev_max1668_create},   {123, dev_fe3600_create},   {124, dev_tps53819_create}, {127, dev_max6581_create},
    {128, dev_max8651_create},   {131, dev_pxe1331x_create}, {132, dev_xc7z100_create}, {140, dev_max1161x_create},
    {143, dev_adm1278_create},   {144, dev_tps40428_create}, {145, dev_tps53659_create}, {146, dev_adm1266_create},
    {147, dev_ltc4282_create},
};

dev_create_fn driver_of(uint32_t model) {
    for (const Driver &d : kDrivers)
        if (d.model == model) return d.create;
    return nullptr;
}

// The sensor is served by a device object: the card build supports it and the inventory says so.
bool served(const inv_eid_data_t &d) {
    // With no HAL bound, or the slot left empty, no sensor counts as served. The answer must be
    // exactly 1; other non-zero values are refused too.
    auto supported = reinterpret_cast<sensor_supported_fn>(swd_hal ? swd_hal->hal_sensor_supported : nullptr);
    return supported && supported(d.name, 0) == 1 && (d.devobj_flags & INV_EID_DEVOBJ);
}

// Returns a heap mutex that ends up owned by the path-lock tree, or null on failure. Callers cope
// with null: insert_node leaves the first head without a lock, and assign_locks falls back to the
// first head's.
pthread_mutex_t *new_lock() {
    auto *m = static_cast<pthread_mutex_t *>(calloc(1, sizeof(pthread_mutex_t)));
    if (!m) {
        DTRACE("[DEVOBJ]: Failed to calloc mutex path.\n");
        return nullptr;
    }
    if (pthread_mutex_init(m, nullptr) != 0) {
        DTRACE("[DEVOBJ]: Failed to init mutex.\n");
        free(m);
        return nullptr;
    }
    return m;
}

// Inventory answers are bounded: a description with more sensor entries than any card carries is
// read up to the cap, so that bogus entries cannot grow the daemon without end.
uint32_t capped(uint32_t count) {
    if (count <= SWD_DEVOBJ_MAX_EIDS) return count;
    DTRACE("[DEVOBJ]: %u sensor entries, only the first %u used\n", unsigned(count), unsigned(SWD_DEVOBJ_MAX_EIDS));
    return SWD_DEVOBJ_MAX_EIDS;
}

// The tree is a list of lists: left links the heads, one per hardware model, and right links
// further nodes of the same model. Models 34, 35, 34 give head 34 with left 35, and the second 34
// hangs on the right of the first.
void insert_node(swd_path_lock_node_t *&tree, swd_path_lock_node_t *n) {
    if (!tree) {
        // Only the very first node is marked as head and given a lock here. assign_locks needs
        // both before it hands out the rest, once all the chains are known.
        n->head = 1;
        n->lock = new_lock();
        if (n->lock) DTRACE("[DEVOBJ]: New mutex created for hw %d\n", int(n->hw_model));
        tree = n;
        DTRACE("[DEVOBJ]: The address of list head %p\n", static_cast<void *>(tree));
        return;
    }
    for (swd_path_lock_node_t *h = tree;; h = h->left) {
        if (h->hw_model == n->hw_model) {
            swd_path_lock_node_t *t = h;
            while (t->right) t = t->right;
            t->right = n;
            DTRACE("[DEVOBJ]: obj added added as a child of type %d\n", int(n->hw_model));
            return;
        }
        if (!h->left) {
            h->left = n;
            DTRACE("[DEVOBJ]: obj added added as a head of type %d\n", int(n->hw_model));
            return;
        }
    }
}

// Whether any node of head's chain shares a control register with a chain of another model.
bool shares_controller(swd_path_lock_node_t *tree, const swd_path_lock_node_t *head) {
    for (const swd_path_lock_node_t *n = head; n; n = n->right)
        for (const swd_path_lock_node_t *o = tree; o; o = o->left) {
            // The chain's own model is skipped, because its nodes get one common lock anyway and a
            // match there would say nothing about other chains.
            if (o->hw_model == head->hw_model) continue;
            for (const swd_path_lock_node_t *m = o; m; m = m->right)
                if (m->ctrl_reg == n->ctrl_reg) return true;
        }
    return false;
}

void assign_locks(swd_path_lock_node_t *tree) {
    // Without a lock on the first head nothing is assigned at all. Every node then stays without a
    // lock, lock_for finds none, and no device object gets built.
    if (!tree || !tree->lock || tree->head != 1) {
        DTRACE("[DEVOBJ]: Weird thing happens...\n");
        return;
    }
    for (swd_path_lock_node_t *n = tree; n; n = n->right)
        if (!n->lock) n->lock = tree->lock;
    for (swd_path_lock_node_t *h = tree->left; h; h = h->left) {
        // Starts from the first head's lock, so a failed new_lock below only makes locking coarser
        // and never leaves a chain without one. With control registers A:0x10, B:0x20, C:0x20,
        // D:0x30, chains B and C share a controller and take A's lock, while D gets its own.
        pthread_mutex_t *lock = tree->lock;
        // Chips on one I2C controller share its lock: the first head's, as every such chain does.
        if (!shares_controller(tree, h)) {
            if (pthread_mutex_t *m = new_lock()) {
                lock = m;
                DTRACE("[DEVOBJ]: set hw %d to new lock %p\n", int(h->hw_model), static_cast<void *>(lock));
            }
        }
        for (swd_path_lock_node_t *n = h; n; n = n->right) n->lock = lock;
    }
}

// Builds the lock tree over the sensor entries of every subtype, before any object exists, because
// sharing can only be judged with all control registers known. A bad entry is skipped and does not
// stop the rest. The caller owns the returned tree.
swd_path_lock_node_t *build_path_locks(inv_parser_hdl_t *inv) {
    uint32_t count = 0;
    inv_eid_t *eids = nullptr;
    if (inv_parser_get_eid_by_type(inv, kInvTypeSensor, kInvClassSensor, &count, &eids) != 0 || count == 0) {
        DTRACE("[DEVOBJ]: Failed to parse for .\n");
        free(eids);
        assign_locks(nullptr);  // says that the tree is empty
        return nullptr;
    }
    swd_path_lock_node_t *tree = nullptr;
    const uint32_t n = capped(count);
    for (uint32_t i = 0; i < n; i++) {
        // Cleared for each entry, so no field of the previous sensor can carry over.
        inv_eid_data_t d{};
        if (inv_parser_get_eid_data(inv, &d, &eids[i]) != 0) continue;
        auto supported = reinterpret_cast<sensor_supported_fn>(swd_hal ? swd_hal->hal_sensor_supported : nullptr);
        // This test and the next are the same conditions as served(), split so that the trace
        // tells which one refused the sensor. Keep them in step: an entry that served() accepts
        // but this loop refuses may find no lock later.
        if (!supported || supported(d.name, 0) != 1) {
            DTRACE("[DEVOBJ]: Cant adding %s to the list\n", d.name);
            continue;
        }
        if (!(d.devobj_flags & INV_EID_DEVOBJ)) {
            DTRACE("[DEVOBJ]: Cant add %s to the list\n", d.name);
            continue;
        }
        auto *node = static_cast<swd_path_lock_node_t *>(calloc(1, sizeof(swd_path_lock_node_t)));
        if (!node) {
            DTRACE("[DEVOBJ]: Failed to calloc cmn_devobj.\n");
            continue;
        }
        node->ctrl_reg = d.ctrl_reg;
        node->hw_model = d.hw_model;
        DTRACE("[DEVOBJ]: adding %s to the list\n", d.name);
        insert_node(tree, node);
    }
    // The nodes hold copies of the two fields they need, so the entry array can go before the
    // locks are assigned.
    free(eids);
    assign_locks(tree);
    for (swd_path_lock_node_t *h = tree; h; h = h->left)
        for (swd_path_lock_node_t *x = h; x; x = x->right) {
            if (x->lock)
                DTRACE("[DEVOBJ]: Sensor HW model %d, control address 0x%x, lock %p\n", int(x->hw_model),
                       unsigned(x->ctrl_reg), static_cast<void *>(x->lock));
            else
                DTRACE("[DEVOBJ]: TEMP OBJ HW model %d, control address 0x%x\n", int(x->hw_model), unsigned(x->ctrl_reg));
        }
    return tree;
}

// Looking at the heads is enough, since assign_locks gives a whole chain one lock.
pthread_mutex_t *path_lock_of(swd_path_lock_node_t *tree, uint32_t model) {
    for (swd_path_lock_node_t *h = tree; h; h = h->left)
        if (h->hw_model == model && h->lock) return h->lock;
    return nullptr;
}

// Finds the lock by hardware model alone: first in the cache, then in the tree, adding a cache
// entry on the first hit. Cache entries borrow the mutex, which stays the tree's to free.
pthread_mutex_t *lock_for(swd_path_lock_node_t *tree, swd_devobj_mutex_t *&cache, const inv_eid_data_t *d) {
    if (!d) {
        DTRACE("[DEVOBJ]: xml record NULL!!!\n");
        return nullptr;
    }
    for (swd_devobj_mutex_t *c = cache; c; c = c->next)
        if (c->hw_model == d->hw_model) {
            DTRACE("[DEVOBJ]: lock found in list return lock.\n");
            return c->lock;
        }
    pthread_mutex_t *lock = path_lock_of(tree, d->hw_model);
    if (!lock) {
        DTRACE("[DEVOBJ]: no lock found for hw model %d\n", int(d->hw_model));
        return nullptr;
    }
    auto *c = static_cast<swd_devobj_mutex_t *>(calloc(1, sizeof(swd_devobj_mutex_t)));
    if (!c) {
        DTRACE("[DEVOBJ]: Unable to create memory for mutex database.\n");
        // A missing cache entry costs only another tree walk next time, so the lock is still
        // handed out.
        return lock;
    }
    *c = {d->hw_model, d->ctrl_reg, d->path_nominal & 0xFFFFu, lock, cache};
    cache = c;
    return lock;
}

// The chip driver's parameter block follows the object's configuration before every operation.
void load_params(swd_devobj_t *o) {
    // Overwrites the driver's whole parameter block, so anything changed there directly is lost at
    // the next operation. A driver without a block is left alone.
    dev_access_params_t *p = dev_obj_params(static_cast<dev_obj_t *>(o->drv));
    if (!p) return;
    const swd_devobj_cfg_t &c = o->cfg;
    *p = {uint8_t(c.kind), c.i2c_mux, c.scale_word, c.dev_instance, c.ctrl_reg, c.ctrl2_reg, c.data_reg,
          c.data2_reg, c.address, c.direct, c.channel, c.multiplier};
}

// Common path of reads and sets: checks that the driver offers the operation, loads the
// parameters, then calls it and passes its result on. ENOSYS covers a null object, a missing
// driver and an empty slot. The slot number is not range-checked, so pass only the DEV_OBJ_OP
// constants. No lock is taken here; the driver was given it at creation.
int run_op(swd_devobj_t *o, unsigned slot, uint32_t *value) {
    auto *drv = o ? static_cast<dev_obj_t *>(o->drv) : nullptr;
    if (!drv || !drv->ops || !drv->ops[slot]) return ENOSYS;
    load_params(o);
    return drv->ops[slot](drv, value);
}

int obj_read(swd_devobj_t *o, uint32_t *value) { return value ? run_op(o, DEV_OBJ_OP_READ, value) : EINVAL; }
// The driver gets the address of this call's own parameter, which is valid only until the
// operation returns.
int obj_set(swd_devobj_t *o, uint32_t value) { return run_op(o, DEV_OBJ_OP_SET, &value); }
// Shared by all objects. The second and third entries are the same function, so both end in the
// driver's set slot.
const swd_devobj_ops_t kObjOps = {obj_read, obj_set, obj_set};

// One subtype's objects onto list; false when the subtype is abandoned.
bool build_subtype(inv_parser_hdl_t *inv, uint32_t subtype, swd_path_lock_node_t *tree, swd_devobj_t *&list,
                   swd_devobj_mutex_t *&cache) {
    // Runs each entry through the same stages: read, served, lock, duplicate check, fill, driver
    // creation. Most failures skip just that entry; a failed object allocation abandons the
    // subtype, but objects already on the list stay there.
    DTRACE("[DEVOBJ]: Parse devobj of subtype = %d \n", int(subtype));
    if (subtype < 1 || subtype > 3) {
        DTRACE("[DEVOBJ]: Subtype = %d not supported.\n", int(subtype));
        return false;
    }
    uint32_t count = 0;
    inv_eid_t *eids = nullptr;
    if (inv_parser_get_eid_by_type_subtype(inv, kInvTypeSensor, kInvClassSensor, kSubtypeCode[subtype], &count,
                                           &eids) != 0) {
        DTRACE("[DEVOBJ]: failed to get sensor list - subtype %d\n", int(subtype));
        return false;
    }
    if (count == 0) {
        DTRACE("[DEVOBJ]: no sensor with type/subtype %d/%d \n", int(kInvClassSensor), int(subtype));
        free(eids);
        // An empty subtype is a normal result and counts as success, unlike a failed query.
        return true;
    }
    bool ok = true;
    const uint32_t n = capped(count);
    for (uint32_t i = 0; i < n && ok; i++) {
        inv_eid_data_t d{};
        if (inv_parser_get_eid_data(inv, &d, &eids[i]) != 0) {
            DTRACE("[DEVOBJ]: Failed to get EID data for %d entry\n\n", int(i));
            continue;
        }
        DTRACE("[DEVOBJ]: Sensor name = \"%s\" hw_model = %d path = %x\n", d.name, int(d.hw_model),
               unsigned(d.path_nominal & 0xFFFFu));
        if (!served(d)) continue;
        // Also fills the lock cache, before the duplicate and driver checks. The cache can
        // therefore list a model that has no device object.
        pthread_mutex_t *lock = lock_for(tree, cache, &d);
        if (!lock) {
            DTRACE("[DEVOBJ]: path lock is not present, It can not be null, fix xml entry.\n");
            continue;
        }
        bool present = false;
        // The list is shared by all three subtypes, so a model gets one object in total and the
        // first entry that succeeds wins. Entries for models 34, 34, 35 give two objects.
        // swd_devobj_find relies on this.
        for (swd_devobj_t *o = list; o && !present; o = o->next) present = o->hw_model == d.hw_model;
        if (present) {
            DTRACE("[DEVOBJ]: Device Present, continue.\n");
            continue;
        }
        DTRACE("[DEVOBJ]: Device Not Present. Add in DB.\n");
        auto *o = static_cast<swd_devobj_t *>(calloc(1, sizeof(swd_devobj_t)));
        if (!o) {
            DTRACE("[DEVOBJ]: Failed to calloc cmn_devobj.\n");
            ok = false;
            break;
        }
        o->hw_model = d.hw_model;
        o->instance = d.instance;
        o->ctrl_reg = d.ctrl_reg;
        o->data_reg = d.data_reg;
        o->address = d.address;
        // One inventory word carries both values: 0x00640012 splits into path 0x0012 and nominal
        // 0x0064, which is 100.
        o->path = uint16_t(d.path_nominal & 0xFFFFu);
        o->nominal = uint16_t(d.path_nominal >> 16);
        if (d.flags & INV_EID_FLAG_CTRL2) {
            // The low byte is the mux and the rest is the register: 0x00123405 gives register
            // 0x1234 and mux 0x05. The second data register is read only when the second control
            // register is present too; otherwise these fields keep the zeros from calloc.
            o->ctrl2_reg = d.ctrl2_mux >> 8;
            o->i2c_mux = uint8_t(d.ctrl2_mux & 0xFFu);
            DTRACE("[DEVOBJ]: 2nd ctrl reg 0x%x, i2c_mux_info 0x%x.\n", unsigned(o->ctrl2_reg), unsigned(o->i2c_mux));
            if (d.flags & INV_EID_FLAG_DATA2) {
                o->data2_reg = d.data2_reg;
                DTRACE("[DEVOBJ]: 2nd data reg 0x%x\n", unsigned(o->data2_reg));
            }
        }
        static_assert(sizeof o->eid == sizeof(inv_eid_t), "device objects keep whole EIDs");
        // The EID is kept as raw bytes and cast back in dump, which is why the sizes must match
        // exactly. It has to be copied because the entry array is freed at the end.
        inv_util_copy_eid_to_eid(reinterpret_cast<inv_eid_t *>(o->eid), &eids[i]);
        // Borrowed from the tree, and possibly shared with other objects. Freeing an object must
        // leave it alone.
        o->lock = lock;
        o->ops = &kObjOps;
        const dev_create_fn create = driver_of(d.hw_model);
        if (!create) {
            DTRACE("[DEVOBJ]: Object not supported.Fix xml entry\n");
            free(o);
            continue;
        }
        // The block lives on the stack for this one entry, so a create function must take what it
        // needs from it and not keep its address.
        dev_create_blk_t blk{};
        blk.instance = o->instance;
        blk.i2c_mux = o->i2c_mux;
        blk.nominal = o->nominal;
        blk.ctrl_reg = o->ctrl_reg;
        blk.ctrl2_reg = o->ctrl2_reg;
        blk.data_reg = o->data_reg;
        blk.data2_reg = o->data2_reg;
        blk.address = o->address;
        blk.lock = lock;
        o->drv = create(&blk, swd_common_callout_vft);
        if (!o->drv) {
            DTRACE("[DEVOBJ]: device object %d creation failed.\n\n", int(d.hw_model));
            DTRACE("[DEVOBJ]: Failed to create device.\n");
            free(o);
            continue;
        }
        // Linked only once the driver exists, so every object on the list has one, and the failure
        // paths above can simply free theirs. Pushing at the front leaves the list in reverse
        // build order.
        o->next = list;
        list = o;
    }
    // An abandoned subtype frees its entries too: start-up leaves nothing behind.
    free(eids);
    return ok;
}

void dump(const swd_devobj_t *list, const swd_devobj_mutex_t *cache) {
    DTRACE("[DEVOBJ]: |-Printing Device Object List Start-|\n");
    int n = 0;
    for (const swd_devobj_t *o = list; o; o = o->next, n++) {
        char eid[128];
        inv_util_dump_inv_eid_to_string(reinterpret_cast<const inv_eid_t *>(o->eid), eid, sizeof eid);
        DTRACE("[DEVOBJ]: EID(%s) HW_MOD(0x%x) INST(0x%x) CTRL(0x%x,0x%x,0x%x) DATA(0x%x,0x%x) ADD(0x%x) LOCK(%p) "
               "NOMINAL(%d).\n",
               eid, unsigned(o->hw_model), unsigned(o->instance), unsigned(o->ctrl_reg), unsigned(o->ctrl2_reg),
               unsigned(o->i2c_mux), unsigned(o->data_reg), unsigned(o->data2_reg), unsigned(o->address), o->lock,
               int(o->nominal));
    }
    DTRACE("[DEVOBJ]: Device Inst count = %d\n", n);
    DTRACE("[DEVOBJ]: |-Printing Container EID List End-|\n");
    DTRACE("[DEVOBJ]: |-Printing Mutex List Start-|\n");
    n = 0;
    for (const swd_devobj_mutex_t *c = cache; c; c = c->next, n++)
        DTRACE("[DEVOBJ]: hw_model = 0x%x Path = 0x%x, Lock = %p\n", unsigned(c->hw_model), unsigned(c->path),
               static_cast<void *>(c->lock));
    DTRACE("[DEVOBJ]: Total allocated Mutex = %d\n", n);
    DTRACE("[DEVOBJ]: |-Printing Mutex List End-|\n");
}

} // namespace

extern "C" {

// Builds everything in dependency order: callout table, lock tree, then the objects that need
// both. It overwrites the pointers in swd_cb without freeing what they held, so a second run needs
// swd_devobj_release first.
void swd_devobj_init(void) {
    auto get_callout = reinterpret_cast<get_callout_fn>(swd_hal ? swd_hal->hal_get_common_callout_vft : nullptr);
    const void *vft = nullptr;
    if (get_callout) get_callout(&vft);
    swd_common_callout_vft = vft;

    auto *inv = static_cast<inv_parser_hdl_t *>(local_card_info.inv_handle);
    swd_path_lock_node_t *tree = build_path_locks(inv);
    // Both fields name the same tree, just as the two cache fields below name one list. Each
    // structure must be freed through one of them only.
    swd_cb.devobj_path_lock_tree = tree;
    swd_cb.sensor_devobj_list = tree;

    swd_devobj_t *list = nullptr;
    swd_devobj_mutex_t *cache = nullptr;
    // A failed subtype is traced and the next one still runs, so start-up continues with whatever
    // objects could be built.
    for (uint32_t st = 1; st <= 3; st++)
        if (!build_subtype(inv, st, tree, list, cache)) DTRACE("[DEVOBJ]: Failed to parse for subtype = %d.\n", int(st));
    swd_cb.devobj_list = list;
    swd_cb.devobj_mutex_list = cache;
    swd_cb.devobj_lock_cache = cache;
    dump(list, cache);
}

// Tears down in the reverse order of building: drivers first, because they were given the locks,
// then cache entries, then tree nodes, and the mutexes last. Nothing may still be using an object
// or lock when this is called.
void swd_devobj_release(void) {
    for (auto *o = static_cast<swd_devobj_t *>(swd_cb.devobj_list); o;) {
        swd_devobj_t *next = o->next;
        dev_obj_destroy(static_cast<dev_obj_t *>(o->drv));
        free(o);
        o = next;
    }
    for (auto *c = static_cast<swd_devobj_mutex_t *>(swd_cb.devobj_lock_cache); c;) {
        swd_devobj_mutex_t *next = c->next;
        free(c);
        c = next;
    }
    // Several nodes can point to one mutex, for example every chain that shares a controller. The
    // set reduces them to one entry each, so none is destroyed or freed twice.
    std::set<pthread_mutex_t *> locks;
    for (auto *h = static_cast<swd_path_lock_node_t *>(swd_cb.devobj_path_lock_tree); h;) {
        swd_path_lock_node_t *next_head = h->left;
        for (swd_path_lock_node_t *n = h; n;) {
            swd_path_lock_node_t *next = n->right;
            if (n->lock) locks.insert(n->lock);
            free(n);
            n = next;
        }
        h = next_head;
    }
    for (pthread_mutex_t *m : locks) {
        pthread_mutex_destroy(m);
        free(m);
    }
    // Clears the aliases along with the owners, so no freed pointer stays in swd_cb and a repeated
    // call finds nothing to free.
    swd_cb.devobj_list = swd_cb.devobj_mutex_list = swd_cb.devobj_lock_cache = nullptr;
    swd_cb.devobj_path_lock_tree = swd_cb.sensor_devobj_list = nullptr;
}

// Returns null for a model without an object. The result still belongs to the list and is valid
// until swd_devobj_release.
swd_devobj_t *swd_devobj_find(uint32_t hw_model) {
    for (auto *o = static_cast<swd_devobj_t *>(swd_cb.devobj_list); o; o = o->next)
        if (o->hw_model == hw_model) return o;
    return nullptr;
}

} // extern "C"

// Being last, this takes the counter value after the final trace. Counting from 0, 60 traces use
// 1900 to 1959 and give 1960 here, which passes; one more stops the build. Keep it below every
// DTRACE.
static_assert(SWD_TP_BASE_DEVOBJ + __COUNTER__ <= SWD_TP_END_DEVOBJ, "trace-point block");
