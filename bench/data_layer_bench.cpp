// 28x28 grey records from an LMDB through a "Data" layer: the loader and
// reader threads must keep the forward pass fed, so the figure is images per
// second the net receives, scaled and labelled.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/db.hpp"

namespace {

constexpr int kSize = 28;
constexpr int kRecords = 10000;

// A new LMDB of kRecords grey records in a temporary folder.
std::string WriteRecords() {
  std::string dir =
      std::filesystem::temp_directory_path().string() + "/kessra_bench_XXXXXX";
  // mkdtemp writes the real name over the trailing X's inside dir's own buffer, so dir names the
  // new folder from here on. An empty string tells the caller that no folder was created.
  if (mkdtemp(dir.data()) == nullptr) return "";
  const std::string path = dir + "/lmdb";
  std::unique_ptr<kessra::db::DB> store(
      kessra::db::GetDB(kessra::DataParameter::LMDB));
  store->Open(path, kessra::db::CREATE_NEW);
  std::unique_ptr<kessra::db::Transaction> txn(store->NewTransaction());
  kessra::Datum datum;
  datum.set_channels(1);
  datum.set_height(kSize);
  datum.set_width(kSize);
  std::string pixels(kSize * kSize, '\0');
  for (int i = 0; i < kRecords; ++i) {
    for (size_t k = 0; k < pixels.size(); ++k) {
      // The bytes wrap at 256 and shift by one from record to record: record 1 at k = 100 stores
      // 301 & 0xff = 45.
      pixels[k] = static_cast<char>((i + k * 3) & 0xff);
    }
    datum.set_data(pixels);
    datum.set_label(i % 10);
    char key[16];
    // LMDB sorts keys by their bytes by default, so the zero padding keeps them in numeric order:
    // "00000002" comes before "00000010", where "10" would come before "2".
    snprintf(key, sizeof(key), "%08d", i);
    txn->Put(key, datum.SerializeAsString());
  }
  // The puts share this one transaction and reach the store together here. The folder is returned
  // rather than the database path, so that the caller can delete all of it.
  txn->Commit();
  return dir;
}

void BM_DataLayerLMDB(benchmark::State& state) {
  const int batch_size = static_cast<int>(state.range(0));
  const std::string dir = WriteRecords();
  if (dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    // The inner scope destroys the layer and its blobs before remove_all deletes the database
    // folder that the layer reads.
    kessra::LayerParameter param;
    param.set_name("data");
    param.set_type("Data");
    param.set_phase(kessra::TRAIN);
    param.mutable_data_param()->set_source(dir + "/lmdb");
    param.mutable_data_param()->set_backend(kessra::DataParameter::LMDB);
    param.mutable_data_param()->set_batch_size(batch_size);
    param.mutable_transform_param()->set_scale(1.0f / 256);
    std::shared_ptr<kessra::Layer<float> > layer =
        kessra::LayerRegistry<float>::CreateLayer(param);
    kessra::Blob<float> data, label;
    const std::vector<kessra::Blob<float>*> top = {&data, &label};
    layer->SetUp({}, top);
    for (auto _ : state) {
      layer->Forward({}, top);
      benchmark::DoNotOptimize(data.cpu_data());
    }
    state.SetItemsProcessed(state.iterations() * batch_size);
  }
  std::filesystem::remove_all(dir);
}
// Real time matters because the loading happens on other threads: the CPU time of the benchmark's
// thread would leave out its waits for a batch and overstate images per second.
BENCHMARK(BM_DataLayerLMDB)->Arg(64)->Arg(256)->UseRealTime();

}  // namespace
