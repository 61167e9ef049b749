// Mono: the luminance c0 . (R, G, B) plus the chroma term c1 in each channel, floored to bytes; alpha kept.
ps_2_x
def c28, 255.0, 0.003921568627451, 256.0, 0.00390625
def c29, 0.0, 0.001, 1.0, 128.0
def c30, 0.0000152587890625, 512.0, 0.5, 1536.0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
dp3 r1.x, r0, c0
add r1.xyz, r1.x, c1
mad r1.xyz, r1, c28.x, c29.y
frc r2.xyz, r1
add r1.xyz, r1, -r2
mul_sat r0.xyz, r1, c28.y
mov oC0, r0
