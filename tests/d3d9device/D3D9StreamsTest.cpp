// Streams 1-15 and their frequencies: elements of a declaration spread over several streams draw the bytes the
// same vertices draw from one interleaved stream; reads outside a stream are refused; instanced draws repeat the
// geometry with each instance's vertex.
#include <vector>

#include "D3D9DeviceFixture.h"

using namespace d3d9device;

namespace {

using StreamsTest = DeviceTest;

struct Position {
  float x, y, z, rhw;
};
struct Interleaved {
  Position p;
  K_DWORD colour;
};

// Creates a managed vertex buffer of `bytes` bytes and fills it through a lock of the whole buffer
// (offset 0, size 0). The caller owns the returned reference and must Release it. A failed call is
// recorded with EXPECT and does not stop the test.
K_IDirect3DVertexBuffer9* Buffer(K_IDirect3DDevice9* device, const void* data, K_UINT bytes) {
  K_IDirect3DVertexBuffer9* vb = nullptr;
  EXPECT_EQ(K_D3D_OK, device->CreateVertexBuffer(bytes, 0, 0, K_D3DPOOL_MANAGED, &vb, nullptr));
  void* locked = nullptr;
  EXPECT_EQ(K_D3D_OK, vb->Lock(0, 0, &locked, 0));
  std::memcpy(locked, data, bytes);
  vb->Unlock();
  return vb;
}

// Returns the declaration built from `elements`, or null if creation fails. The caller owns it and
// must Release it.
K_IDirect3DVertexDeclaration9* Declaration(K_IDirect3DDevice9* device, const K_D3DVERTEXELEMENT9* elements) {
  K_IDirect3DVertexDeclaration9* declaration = nullptr;
  EXPECT_EQ(K_D3D_OK, device->CreateVertexDeclaration(elements, &declaration));
  return declaration;
}

// Each draw test gets a device with the fixture's default parameters. Culling is off so both
// triangles draw whatever their winding, and lighting is off so the diffuse colour reaches the
// pixels as given.
class StreamsDrawTest : public StreamsTest {
 protected:
  void SetUp() override {
    StreamsTest::SetUp();
    MakeDevice();
    ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE));
    ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_LIGHTING, K_FALSE));
  }
  // Six vertices: two triangles of different colours over the back buffer.
  std::vector<Interleaved> Vertices() {
    // With the half-pixel shift, the corners -0.5..31.5 by -0.5..23.5 cover pixels 0-31 by 0-23.
    // Vertices 0-2 form the upper-left triangle and 3-5 the lower-right one, and the two share the
    // diagonal.
    return {{{-0.5f, -0.5f, 0.5f, 1}, 0xFF102030}, {{31.5f, -0.5f, 0.5f, 1}, 0xFF405060},
            {{-0.5f, 23.5f, 0.5f, 1}, 0xFF708090}, {{31.5f, -0.5f, 0.5f, 1}, 0xFFA0B0C0},
            {{31.5f, 23.5f, 0.5f, 1}, 0xFFD0E0F0}, {{-0.5f, 23.5f, 0.5f, 1}, 0xFF0F1F2F}};
  }
  // Both paths draw the same six vertices. The data is expected to carry two padding vertices in
  // front, so both paths skip those two. The whole back buffer comes back row by row, so two calls
  // can be compared pixel for pixel.
  std::vector<K_DWORD> Draw(bool indexed) {
    EXPECT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0));
    EXPECT_EQ(K_D3D_OK, device->BeginScene());
    if (indexed) {
      // BaseVertexIndex 1, MinVertexIndex 1, NumVertices 6, StartIndex 0, two triangles. The
      // indices 1-6 plus base 1 reach vertices 2-7.
      EXPECT_EQ(K_D3D_OK, device->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, 1, 1, 6, 0, 2));
    } else {
      // Start vertex 2 skips the two padding vertices.
      EXPECT_EQ(K_D3D_OK, device->DrawPrimitive(K_D3DPT_TRIANGLELIST, 2, 2));
    }
    EXPECT_EQ(K_D3D_OK, device->EndScene());
    K_IDirect3DSurface9* back = BackBuffer();
    std::vector<K_DWORD> pixels;
    for (int y = 0; y < int(kHeight); ++y)
      for (int x = 0; x < int(kWidth); ++x) pixels.push_back(Pixel(back, x, y));
    back->Release();
    return pixels;
  }
};

TEST_F(StreamsDrawTest, ElementsOnSeveralStreamsDrawAsOneInterleavedStream) {
  // Two vertices of padding in front, so that start vertices and base indices count.
  std::vector<Interleaved> vertices = Vertices();
  vertices.insert(vertices.begin(), 2, Interleaved{{0, 0, 0, 1}, 0});
  std::vector<Position> positions;
  std::vector<K_DWORD> colours = {0xDEADBEEF};  // the colour stream starts 4 bytes in
  for (const Interleaved& v : vertices) {
    positions.push_back(v.p);
    colours.push_back(v.colour);
  }
  K_IDirect3DVertexBuffer9* one = Buffer(device, vertices.data(), K_UINT(vertices.size() * sizeof(Interleaved)));
  K_IDirect3DVertexBuffer9* pos = Buffer(device, positions.data(), K_UINT(positions.size() * sizeof(Position)));
  // The buffer holds one leading dword and eight colours: (1 + 8) * 4 = 36 bytes.
  K_IDirect3DVertexBuffer9* col = Buffer(device, colours.data(), K_UINT(colours.size() * 4));
  const K_D3DVERTEXELEMENT9 interleaved[] = {
      {0, 0, K_D3DDECLTYPE_FLOAT4, K_D3DDECLMETHOD_DEFAULT, K_D3DDECLUSAGE_POSITIONT, 0},
      {0, 16, K_D3DDECLTYPE_D3DCOLOR, K_D3DDECLMETHOD_DEFAULT, K_D3DDECLUSAGE_COLOR, 0}, K_D3DDECL_END};
  // The colour comes from stream 3 and is listed first, and the position comes from stream 0. So a
  // declaration whose elements are out of stream order, and that leaves streams 1-2 unused, must
  // still match the interleaved draw.
  const K_D3DVERTEXELEMENT9 split[] = {
      {3, 0, K_D3DDECLTYPE_D3DCOLOR, K_D3DDECLMETHOD_DEFAULT, K_D3DDECLUSAGE_COLOR, 0},
      {0, 0, K_D3DDECLTYPE_FLOAT4, K_D3DDECLMETHOD_DEFAULT, K_D3DDECLUSAGE_POSITIONT, 0}, K_D3DDECL_END};
  K_IDirect3DVertexDeclaration9* oneDecl = Declaration(device, interleaved);
  K_IDirect3DVertexDeclaration9* splitDecl = Declaration(device, split);
  K_IDirect3DIndexBuffer9* ib = nullptr;
  // 12 bytes hold six 16-bit indices.
  ASSERT_EQ(K_D3D_OK, device->CreateIndexBuffer(12, 0, K_D3DFMT_INDEX16, K_D3DPOOL_MANAGED, &ib, nullptr));
  void* locked = nullptr;
  ASSERT_EQ(K_D3D_OK, ib->Lock(0, 0, &locked, 0));
  const K_WORD indices[6] = {1, 2, 3, 4, 5, 6};  // + base 1: vertices 2-7
  std::memcpy(locked, indices, sizeof indices);
  ib->Unlock();
  ASSERT_EQ(K_D3D_OK, device->SetIndices(ib));

  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "in order");
    ASSERT_EQ(K_D3D_OK, device->SetVertexDeclaration(oneDecl));
    ASSERT_EQ(K_D3D_OK, device->SetStreamSource(0, one, 0, sizeof(Interleaved)));
    std::vector<K_DWORD> expected = Draw(indexed);
    // Pixel (0,0) lies inside the first triangle, whose colours are all non-black. This rules out
    // a match of black against black.
    ASSERT_NE(0u, expected[0] & 0xFFFFFF);  // something was drawn
    ASSERT_EQ(K_D3D_OK, device->SetVertexDeclaration(splitDecl));
    ASSERT_EQ(K_D3D_OK, device->SetStreamSource(0, pos, 0, sizeof(Position)));
    // Offset 4 skips the leading dword, so vertex i's colour is read at byte 4 + 4i.
    ASSERT_EQ(K_D3D_OK, device->SetStreamSource(3, col, 4, 4));
    EXPECT_EQ(expected, Draw(indexed));
  }
  // The getters of another stream, and their counts.
  K_IDirect3DVertexBuffer9* got = nullptr;
  K_UINT offset = 0, stride = 0;
  ASSERT_EQ(K_D3D_OK, device->GetStreamSource(3, &got, &offset, &stride));
  EXPECT_EQ(col, got);
  EXPECT_EQ(4u, offset);
  EXPECT_EQ(4u, stride);
  got->Release();
  // A stream too short for the last vertex, or unbound, refuses the draw and draws nothing.
  ASSERT_EQ(K_D3D_OK, device->SetStreamSource(3, col, 12, 4));
  ASSERT_EQ(K_D3D_OK, device->BeginScene());
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawPrimitive(K_D3DPT_TRIANGLELIST, 2, 2));
  // Stream 3 is unbound while the split declaration still reads it.
  ASSERT_EQ(K_D3D_OK, device->SetStreamSource(3, nullptr, 0, 0));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawPrimitive(K_D3DPT_TRIANGLELIST, 2, 2));
  // Memory draws read stream 0 alone: a declaration naming another stream is refused.
  const Interleaved upVertices[3] = {};
  // The split declaration is still set and names stream 3.
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, upVertices, sizeof(Interleaved)));
  ASSERT_EQ(K_D3D_OK, device->EndScene());
  // Unbinding the declaration and the indices first lets every Release below reach zero.
  ASSERT_EQ(K_D3D_OK, device->SetVertexDeclaration(nullptr));
  ASSERT_EQ(K_D3D_OK, device->SetIndices(nullptr));
  for (K_IUnknown* object : std::initializer_list<K_IUnknown*>{one, pos, col, oneDecl, splitDecl, ib})
    EXPECT_EQ(0u, object->Release());
}

// The quad is drawn as two indexed triangles. The per-instance colour comes from stream 1.
TEST_F(StreamsDrawTest, InstancesRepeatTheGeometryWithTheirOwnVertex) {
  // A full-screen quad added once per instance (blend ONE, ONE): the blue channel sums the instances' colours.
  const Position quad[4] = {{-0.5f, -0.5f, 0.5f, 1}, {31.5f, -0.5f, 0.5f, 1}, {-0.5f, 23.5f, 0.5f, 1},
                            {31.5f, 23.5f, 0.5f, 1}};
  // Only the blue byte differs: 0x01, 0x10 and 0x40. These sum without carrying into another
  // channel.
  const K_DWORD instanceColours[3] = {0xFF000001, 0xFF000010, 0xFF000040};
  K_IDirect3DVertexBuffer9* geometry = Buffer(device, quad, sizeof quad);
  K_IDirect3DVertexBuffer9* perInstance = Buffer(device, instanceColours, sizeof instanceColours);
  const K_D3DVERTEXELEMENT9 elements[] = {
      {0, 0, K_D3DDECLTYPE_FLOAT4, K_D3DDECLMETHOD_DEFAULT, K_D3DDECLUSAGE_POSITIONT, 0},
      {1, 0, K_D3DDECLTYPE_D3DCOLOR, K_D3DDECLMETHOD_DEFAULT, K_D3DDECLUSAGE_COLOR, 0}, K_D3DDECL_END};
  K_IDirect3DVertexDeclaration9* declaration = Declaration(device, elements);
  K_IDirect3DIndexBuffer9* ib = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateIndexBuffer(12, 0, K_D3DFMT_INDEX16, K_D3DPOOL_MANAGED, &ib, nullptr));
  void* locked = nullptr;
  ASSERT_EQ(K_D3D_OK, ib->Lock(0, 0, &locked, 0));
  const K_WORD indices[6] = {0, 1, 2, 2, 1, 3};
  std::memcpy(locked, indices, sizeof indices);
  ib->Unlock();
  ASSERT_EQ(K_D3D_OK, device->SetVertexDeclaration(declaration));
  ASSERT_EQ(K_D3D_OK, device->SetStreamSource(0, geometry, 0, sizeof(Position)));
  ASSERT_EQ(K_D3D_OK, device->SetStreamSource(1, perInstance, 0, 4));
  ASSERT_EQ(K_D3D_OK, device->SetIndices(ib));
  // With ONE, ONE blending, each instance adds its colour to the black clear.
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_ALPHABLENDENABLE, K_TRUE));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_SRCBLEND, K_D3DBLEND_ONE));
  ASSERT_EQ(K_D3D_OK, device->SetRenderState(K_D3DRS_DESTBLEND, K_D3DBLEND_ONE));
  // Three instances with divider 1 read colours 0, 1 and 2: 0x01 + 0x10 + 0x40 = 0x51. Four
  // instances with divider 2 read colours 0, 0, 1 and 1: 2 * 0x01 + 2 * 0x10 = 0x22. One instance
  // gives 0x01.
  struct Case {
    const char* name;
    K_UINT instances, divider;
    K_DWORD blue;
  } cases[] = {{"three instances", 3, 1, 0x51}, {"four instances, two per vertex", 4, 2, 0x22},
               {"one instance", 1, 1, 0x01}};
  K_IDirect3DSurface9* back = BackBuffer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stream 0's low bits give the instance count, and stream 1's give how many instances share
    // one of its vertices.
    ASSERT_EQ(K_D3D_OK, device->SetStreamSourceFreq(0, K_D3DSTREAMSOURCE_INDEXEDDATA | c.instances));
    ASSERT_EQ(K_D3D_OK, device->SetStreamSourceFreq(1, K_D3DSTREAMSOURCE_INSTANCEDATA | c.divider));
    ASSERT_EQ(K_D3D_OK, device->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0));
    ASSERT_EQ(K_D3D_OK, device->BeginScene());
    ASSERT_EQ(K_D3D_OK, device->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, 0, 0, 4, 0, 2));
    ASSERT_EQ(K_D3D_OK, device->EndScene());
    // Two far-apart pixels, one in each triangle, show the whole quad was covered each time.
    EXPECT_EQ(c.blue, Pixel(back, 5, 5) & 0xFFFFFF);
    EXPECT_EQ(c.blue, Pixel(back, 31, 23) & 0xFFFFFF);
  }
  // More instances than the instance stream holds, or no instancing (the three colours read per vertex, one short
  // of the quad's four): refused, nothing drawn.
  ASSERT_EQ(K_D3D_OK, device->SetStreamSourceFreq(0, K_D3DSTREAMSOURCE_INDEXEDDATA | 4));
  ASSERT_EQ(K_D3D_OK, device->SetStreamSourceFreq(1, K_D3DSTREAMSOURCE_INSTANCEDATA | 1));
  ASSERT_EQ(K_D3D_OK, device->BeginScene());
  // Four instances at divider 1 need four colours, but the buffer holds three (12 bytes).
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, 0, 0, 4, 0, 2));
  // Frequency 1 on both streams turns instancing off. Stream 1 is then read per vertex, and vertex
  // 3's colour would start at byte 12 of a 12-byte buffer.
  ASSERT_EQ(K_D3D_OK, device->SetStreamSourceFreq(0, 1));
  ASSERT_EQ(K_D3D_OK, device->SetStreamSourceFreq(1, 1));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, 0, 0, 4, 0, 2));
  ASSERT_EQ(K_D3D_OK, device->EndScene());
  // The pixel still holds 0x01 from the last case, "one instance", so neither refused draw added
  // anything.
  EXPECT_EQ(0x01u, Pixel(back, 5, 5) & 0xFFFFFF);
  back->Release();
  ASSERT_EQ(K_D3D_OK, device->SetVertexDeclaration(nullptr));
  for (K_IUnknown* object : std::initializer_list<K_IUnknown*>{geometry, perInstance, declaration, ib})
    EXPECT_EQ(0u, object->Release());
}

// Reading each stream's setting before and after the call shows that a refused setting leaves the
// earlier value in place.
TEST_F(StreamsTest, FrequencySettingsAreChecked) {
  MakeDevice();
  struct Case {
    K_UINT stream, setting;
    bool accepted;
  } cases[] = {{0, 1, true},
               {0, K_D3DSTREAMSOURCE_INDEXEDDATA | 5, true},
               {3, K_D3DSTREAMSOURCE_INSTANCEDATA | 2, true},
               {15, K_D3DSTREAMSOURCE_INDEXEDDATA | 1, true},
               {0, K_D3DSTREAMSOURCE_INSTANCEDATA | 1, false},  // the geometry is not per instance
               {2, K_D3DSTREAMSOURCE_INSTANCEDATA, false},      // a divider of 0
               {1, 0, false},
               {1, K_D3DSTREAMSOURCE_INDEXEDDATA | K_D3DSTREAMSOURCE_INSTANCEDATA | 1, false},
               {16, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stream << " 0x" << std::hex << c.setting);
    K_UINT before = 0;
    // Stream 16 is past the last stream (15), so its getter is skipped.
    if (c.stream < 16) {
      ASSERT_EQ(K_D3D_OK, device->GetStreamSourceFreq(c.stream, &before));
    }
    EXPECT_EQ(c.accepted ? K_D3D_OK : K_D3DERR_INVALIDCALL, device->SetStreamSourceFreq(c.stream, c.setting));
    K_UINT now = 0;
    if (c.stream < 16) {
      ASSERT_EQ(K_D3D_OK, device->GetStreamSourceFreq(c.stream, &now));
      // An accepted setting reads back exactly as given, flag bits included.
      EXPECT_EQ(c.accepted ? c.setting : before, now);
    }
  }
  K_D3DCAPS9 caps{};
  ASSERT_EQ(K_D3D_OK, device->GetDeviceCaps(&caps));
  EXPECT_EQ(16u, caps.MaxStreams);
}

}  // namespace
