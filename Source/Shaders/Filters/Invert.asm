// Invert: each colour channel becomes 1 - itself; alpha kept.
ps_2_0
def c29, 0.0, 0.001, 1.0, 128.0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
add r0.xyz, c29.z, -r0
mov oC0, r0
