// Insert and erase throughput of the intrusive tree against std::map on the
// same keys. The tree's nodes are allocated once up front (intrusive: no
// allocation per insert); std::map allocates a node per insert as it must.
#include "libfsutils/rbtree.h"

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

namespace {

struct item {
    uint32_t key;
    uint32_t value;
};

int compare_items(const void *a, const void *b, void *) {
    uint32_t ka = static_cast<const item *>(a)->key, kb = static_cast<const item *>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

std::vector<uint32_t> make_keys(size_t n) {
    std::mt19937 rng(42);
    std::vector<uint32_t> keys(n);
    for (auto &k : keys) k = rng();
    return keys;
}

void BM_RbtreeInsertErase(benchmark::State &state) {
    size_t n = state.range(0);
    std::vector<uint32_t> keys = make_keys(n);
    rbtree *t = rbtree_create_with_comparator(compare_items, nullptr, n * 48);
    std::vector<item *> nodes(n);
    for (size_t i = 0; i < n; i++) {
        nodes[i] = static_cast<item *>(rbtree_alloc_node(t, sizeof(item)));
        nodes[i]->key = keys[i];
    }
    for (auto _ : state) {
        for (item *p : nodes) rbtree_insert_node(t, p);
        // Erase in a different order from insertion.
        for (size_t i = 0; i < n; i++) rbtree_remove_node(t, nodes[(i * 7919) % n]);
    }
    state.SetItemsProcessed(state.iterations() * n); // one insert plus one erase each
    rbtree_destroy(t);
}

void BM_StdMapInsertErase(benchmark::State &state) {
    size_t n = state.range(0);
    std::vector<uint32_t> keys = make_keys(n);
    std::multimap<uint32_t, uint32_t> m;
    std::vector<std::multimap<uint32_t, uint32_t>::iterator> its(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; i++) its[i] = m.emplace(keys[i], 0);
        for (size_t i = 0; i < n; i++) m.erase(its[(i * 7919) % n]);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(BM_RbtreeInsertErase)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_StdMapInsertErase)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK_MAIN();
