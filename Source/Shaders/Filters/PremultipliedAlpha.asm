// Premultiplied alpha: each colour byte becomes floor(byte x alpha byte / 256); alpha kept.
ps_2_x
def c28, 255.0, 0.003921568627451, 256.0, 0.00390625
def c29, 0.0, 0.001, 1.0, 128.0
def c30, 0.0000152587890625, 512.0, 0.5, 1536.0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
mad r0, r0, c28.x, c30.z
frc r1, r0
add r0, r0, -r1
mul r1.xyz, r0, r0.w
mul r1.xyz, r1, c28.w
frc r2.xyz, r1
add r0.xyz, r1, -r2
mul r0, r0, c28.y
mov oC0, r0
