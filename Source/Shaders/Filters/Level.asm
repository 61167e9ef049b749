// Level: per colour byte c, k = floor((c - minimum) x 256 / range) clamped to 0..255 picks t = table[k] (the
// 256 x 1 table graphic in s1); the result is floor((output minimum x 256 + (output maximum - output minimum) x t)
// / 256). c2 = (1 / texture width, the row's v); c1 = (minimum, 256 / range, output minimum, output maximum - output minimum) in bytes; alpha kept.
ps_2_x
def c28, 255.0, 0.003921568627451, 256.0, 0.00390625
def c29, 0.0, 0.001, 1.0, 128.0
def c30, 0.0000152587890625, 512.0, 0.5, 1536.0
dcl t0.xy
dcl_2d s0
dcl_2d s1
texld r0, t0, s0
mad r0, r0, c28.x, c30.z
frc r1, r0
add r0, r0, -r1
add r1.xyz, r0, -c1.x
mul r1.xyz, r1, c1.y
add r1.xyz, r1, c29.y
frc r2.xyz, r1
add r1.xyz, r1, -r2
max r1.xyz, r1, c29.x
min r1.xyz, r1, c28.x
add r1.xyz, r1, c30.z
mul r1.xyz, r1, c2.x
mov r1.w, c2.y
mov r3, c29.x
mov r3.xy, r1.xw
texld r4, r3, s1
mov r5.x, r4.x
mov r3.xy, r1.yw
texld r4, r3, s1
mov r5.y, r4.x
mov r3.xy, r1.zw
texld r4, r3, s1
mov r5.z, r4.x
mad r5.xyz, r5, c28.x, c30.z
frc r2.xyz, r5
add r5.xyz, r5, -r2
mul r5.xyz, r5, c1.w
mad r5.xyz, c1.z, c28.z, r5
mul r5.xyz, r5, c28.w
frc r2.xyz, r5
add r0.xyz, r5, -r2
mul r0, r0, c28.y
mov oC0, r0
