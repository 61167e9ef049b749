// Bright clip: the fill colour c2 where the luminance lies below the threshold c0.x, the source pixel elsewhere. The luminance weights are c1.
ps_2_0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
dp3 r1.x, r0, c1
add r1, r1.x, -c0.x
cmp r0, r1, r0, c2
mov oC0, r0
