// Interpolated alpha: each colour byte becomes min(floor(byte x 255 / alpha byte), 255), black where alpha is 0;
// alpha kept.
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
max r1.w, r0.w, c29.z
rcp r1.w, r1.w
mul r1.xyz, r0, c28.x
mad r1.xyz, r1, r1.w, c29.y
frc r2.xyz, r1
add r1.xyz, r1, -r2
min r1.xyz, r1, c28.x
cmp r0.xyz, -r0.w, c29.x, r1
mul r0, r0, c28.y
mov oC0, r0
